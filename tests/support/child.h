// Any program as a child process of a test, its standard output and error
// going to one log file. It is stopped with SIGTERM, which lets nginx's master
// end its workers too, and gets SIGTERM when the test process dies, so
// nothing outlives a crashed test.
//
//   Child nginx({"nginx", "-p", dir}, env, dir, dir / "nginx.log");
//   ASSERT_TRUE(nginx.Running()) << nginx.Log();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace latchkey::testing {

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

class Child {
 public:
  // argv[0] is looked up in env's PATH; stdin_path empty reads nothing.
  Child(std::vector<std::string> argv, const Env& env, const std::filesystem::path& cwd, std::filesystem::path log,
        const std::filesystem::path& stdin_path = {});
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running() { return !reap(); }

  // The exit status once the process ended by itself within bound (128 +
  // the signal when a signal ended it), or -1 after stopping it at the bound.
  int Wait(std::chrono::seconds bound);
  // SIGTERM, and SIGKILL for a process that has not ended 10 s later.
  void Stop();
  std::string Log() const { return ReadFile(log_); }

 private:
  bool waitFor(std::chrono::seconds bound);
  bool reap();

  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace latchkey::testing
