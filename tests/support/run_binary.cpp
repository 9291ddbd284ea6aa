#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace latchkey::testing {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

// Reads the given descriptors until each reports its end, then reaps pid.
// A descriptor of a terminal master ends with EIO once the child is gone.
std::optional<int> collect(pid_t pid, std::vector<std::pair<int, std::string*>> sources) {
  auto deadline = std::chrono::steady_clock::now() + kExitBound;
  std::vector<bool> open(sources.size(), true);
  auto anyOpen = [&] {
    for (bool o : open) {
      if (o) return true;
    }
    return false;
  };
  while (anyOpen() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<size_t> index;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!open[i]) continue;
      fds.push_back({sources[i].first, POLLIN, 0});
      index.push_back(i);
    }
    int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) break;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sources[index[k]].second->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open[index[k]] = false;
      }
    }
  }
  int status = 0;
  if (anyOpen()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProcessResult RunBinary(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd,
                        const std::string& stdin_text) {
  Pipe in = makePipe(), out = makePipe(), err = makePipe();
  pid_t pid = SpawnBinary(args, env, cwd, in.read, out.write, err.write, false);
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  // The text is small: it fits the pipe, so writing it all before reading
  // cannot block on a child that waits to write.
  size_t done = 0;
  while (done < stdin_text.size()) {
    ssize_t n = ::write(in.write, stdin_text.data() + done, stdin_text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(in.write);
  ProcessResult r;
  r.status = collect(pid, {{out.read, &r.out}, {err.read, &r.err}});
  ::close(out.read);
  ::close(err.read);
  return r;
}

ProcessResult RunBinaryOnTerminal(const std::vector<std::string>& args, const Env& env,
                                  const std::filesystem::path& cwd, const std::vector<TerminalAnswer>& answers) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(slave, 0);
  Pipe out = makePipe();
  pid_t pid = SpawnBinary(args, env, cwd, slave, out.write, slave, true);
  ::close(slave);
  ::close(out.write);
  // Each answer is typed only once its prompt is there, so that echo is
  // already off.
  ProcessResult r;
  std::string shown;
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + kExitBound;
  for (const TerminalAnswer& answer : answers) {
    size_t at = std::string::npos;
    while ((at = shown.find(answer.prompt, seen)) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[256];
        ssize_t got = ::read(master, buf, sizeof buf);
        if (got <= 0) break;
        shown.append(buf, static_cast<size_t>(got));
      }
    }
    if (at == std::string::npos) break;
    seen = at + answer.prompt.size();
    EXPECT_NE(::write(master, answer.text.data(), answer.text.size()), -1);
  }
  r.status = collect(pid, {{master, &shown}, {out.read, &r.out}});
  ::close(master);
  ::close(out.read);
  r.err = std::move(shown);
  return r;
}

Env InheritedEnv() {
  Env env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

}  // namespace latchkey::testing
