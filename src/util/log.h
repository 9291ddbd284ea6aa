// The standard log: whole lines on standard error, each prefixed with the local
// date and time (2024/05/01 09:30:00) and a blank. Lines of concurrent writers
// never interleave.
#pragma once

#include <string_view>

namespace latchkey {

void LogLine(std::string_view line);

}  // namespace latchkey
