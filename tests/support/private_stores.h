// Store servers of a test's own, which it may stop and start again: a Redis
// server as a child process and a PostgreSQL cluster run with the project's
// store scripts. The shared test servers are never touched by these.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace latchkey::testing {

// A directory of the test's own, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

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
  const std::string& Dir() const { return dir_.Path(); }

  [[nodiscard]] bool Start();
  void Stop();  // kills the server at once

 private:
  ScratchDir dir_;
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
  std::string URL() const;

 private:
  bool run(const std::string& step);

  std::string dir_;
  int port_ = 0;
};

}  // namespace latchkey::testing
