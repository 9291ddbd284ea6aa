// The standard log: whole lines on standard error, each prefixed with the local
// date and time (2024/05/01 09:30:00) and a blank. Lines of concurrent writers
// never interleave.
#pragma once

#include <string>
#include <string_view>

namespace latchkey {

void LogLine(std::string_view line);

// text with every run of line breaks and tabs replaced by one blank, so that
// a multi-line message fits on one log line.
std::string OneLine(std::string_view text);

// Writes text to the file descriptor with one write where the system allows,
// finishing a partial write before any other writer of this process may
// start; text is expected to hold whole lines.
void WriteWhole(int fd, std::string_view text);

}  // namespace latchkey
