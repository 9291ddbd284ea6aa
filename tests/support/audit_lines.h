// Reading the audit trail out of what a test captured of standard error.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace latchkey::testing {

// The audit records among the standard log's lines, as their JSON text
// without the log's date and time.
inline std::vector<std::string> AuditLines(const std::string& log) {
  static const std::regex kAudit(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\{"audit":.*\}))");
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kAudit)) out.push_back(m[1]);
  }
  return out;
}

}  // namespace latchkey::testing
