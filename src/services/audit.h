// The audit trail of administrative changes: one line in the standard log per
// change, naming who made it (an administrator's user id, or "operator" for
// the command line), the action and what it touched. Never a secret.
#pragma once

#include <string_view>

namespace latchkey::services {

// The actor of changes made with the `latchkey admin` command.
inline constexpr std::string_view kOperatorActor = "operator";

// Writes {"audit":action,"actor":actor,<subject_key>:subject} as one line.
void Audit(std::string_view actor, std::string_view action, std::string_view subject_key, std::string_view subject);

}  // namespace latchkey::services
