#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/pg.h"

namespace latchkey::db {

namespace {

// The whole file, or why it could not be read. A directory opens but fails
// on reading, so reading is checked as well as opening.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(NewError("open " + path + ": " + std::strerror(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int saved = errno;
    ::close(fd);
    return Fail(NewError("read " + path + ": " + std::strerror(saved)));
  }
  ::close(fd);
  return text;
}

}  // namespace

Error RunMigrations(std::string_view path, PgPool& pool) {
  auto text = readFile(std::string(path));
  if (!text) return Wrap("failed to execute migrations: ", text.error());
  if (Error err = pool.ExecSimple(*text)) return Wrap("failed to execute migrations: ", err);
  return Ok();
}

}  // namespace latchkey::db
