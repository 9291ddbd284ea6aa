// Store servers of a test's own, which it may stop and start again: a Redis
// server as a child process and a PostgreSQL cluster run with the project's
// store scripts. The shared test servers are never touched by these.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"

namespace latchkey::testing {

// A redis-server child process in a scratch directory, without persistence.
class PrivateRedis {
 public:
  // ready_url: an address the server answers PING on once it is up (with the
  // credentials it needs).
  PrivateRedis(std::vector<std::string> args, std::string ready_url)
      : args_(std::move(args)), ready_url_(std::move(ready_url)) {}
  ~PrivateRedis() { Stop(); }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;
  std::string Dir() const { return dir_.string(); }

  [[nodiscard]] bool Start();
  void Stop();  // kills the server at once

 private:
  ScratchDir dir_{"redis"};
  std::vector<std::string> args_;
  std::string ready_url_;
  pid_t pid_ = -1;
};

// A PostgreSQL cluster in a temporary directory on a free loopback port,
// started and stopped with the project's store scripts.
class PrivatePostgres {
 public:
  PrivatePostgres();
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;
  bool Start();
  bool Stop();
  // Stops (SIGSTOP) or resumes (SIGCONT) the server and every backend, as a
  // hung machine would: connections stay open and nothing answers. The
  // destructor thaws a frozen server before it stops it.
  bool Freeze();
  bool Thaw();
  std::string URL() const;

 private:
  bool run(const std::string& step);
  bool signalAll(int sig);

  std::string dir_;
  int port_ = 0;
  bool frozen_ = false;
};

}  // namespace latchkey::testing
