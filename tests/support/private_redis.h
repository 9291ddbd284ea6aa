// A redis-server of the test's own, without persistence, that can be stopped
// and started again; and the scratch folder it works in. The shared test
// server is never touched through these.
#pragma once

#include <sys/types.h>

#include <string>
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
  PrivateRedis(std::vector<std::string> args, std::string ready_url);
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;
  const std::string& Dir() const { return dir_.Path(); }

  // Starts the server and waits until it answers; false when it did not.
  [[nodiscard]] bool Start();
  // Kills the server.
  void Stop();

 private:
  ScratchDir dir_;
  std::vector<std::string> args_;
  std::string ready_url_;
  pid_t pid_ = -1;
};

}  // namespace latchkey::testing
