#include "util/log.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>

#include "util/time.h"

namespace latchkey {

void LogLine(std::string_view line) {
  std::string out = LogTimestamp();
  out.reserve(out.size() + line.size() + 2);
  out += ' ';
  out += line;
  if (out.back() != '\n') out += '\n';
  WriteWhole(STDERR_FILENO, out);
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out += c;
  }
  return out;
}

void WriteWhole(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  // A text that fits one atomic write goes out without a lock: the system
  // writes it whole, in one piece, to a pipe or a file.
  if (left <= PIPE_BUF) {
    ssize_t n = 0;
    do {
      n = ::write(fd, p, left);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) == left) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Longer ones, and the rest of a write cut short, hold a lock per
  // descriptor (shared by descriptors that collide), so that the request
  // log and the access log do not wait for each other.
  static std::array<std::mutex, 8> locks;
  std::lock_guard lock(locks[static_cast<unsigned>(fd) % locks.size()]);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace latchkey
