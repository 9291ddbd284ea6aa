// The audit trail of administrative changes: one line in the standard log per
// change, naming who made it (an administrator's user id, or "operator" for
// the command line), the action and what it touched. Never a secret.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

namespace latchkey::services {

// The actor of changes made with the `latchkey admin` command.
inline constexpr std::string_view kOperatorActor = "operator";

using AuditSubject = std::pair<std::string_view, std::string_view>;

// Writes {"audit":action,"actor":actor,<key>:<value>...} as one line.
void Audit(std::string_view actor, std::string_view action, std::initializer_list<AuditSubject> subjects);

}  // namespace latchkey::services
