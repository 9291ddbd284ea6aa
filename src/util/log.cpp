#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "util/time.h"

namespace latchkey {

void LogLine(std::string_view line) {
  std::string out = LogTimestamp();
  out += ' ';
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';

  // One write per line under a lock: a partial write is continued before any
  // other thread may start its own line.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace latchkey
