// The operator command `latchkey admin <command> [flags]`: makes accounts and
// administrators and registers and manages client applications straight in
// the stores, with the service's own settings (environment and .env) and the
// Service's own rules. Changes are made as "operator" and written to the
// audit trail on standard error.
//
//   latchkey admin create-client --name Demo --redirect-uris https://demo.test/cb
//   client_id=...
//   client_secret=...
#pragma once

#include <string>
#include <vector>

namespace latchkey::startup {

inline constexpr int kAdminFailed = 1;
inline constexpr int kAdminUsage = 2;

// Runs one command; args are the words after "admin". Results go to standard
// output, one line of error to standard error. Returns the exit status: 0, 1
// on failure, 2 on a usage error.
int RunAdmin(const std::vector<std::string>& args);

}  // namespace latchkey::startup
