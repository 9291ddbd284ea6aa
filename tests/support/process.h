// The real binary as a child process, with an environment of the test's own
// in a working directory of its own; what it writes is collected.
//
//   ServiceProcess p(env, dir);
//   ASSERT_TRUE(p.WaitForStderr("starting server on "));
//   p.Signal(SIGTERM);
//   EXPECT_EQ(p.Wait(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace latchkey::testing {

using Env = std::map<std::string, std::string>;

// Generous bounds that only keep a broken build from hanging the suite; no
// assertion is made about how fast anything happens.
inline constexpr std::chrono::seconds kExitBound{90};
inline constexpr std::chrono::seconds kReadyBound{60};

class ServiceProcess {
 public:
  ServiceProcess(const Env& env, const std::filesystem::path& cwd);
  ~ServiceProcess();  // kills the process when it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The exit status once the process ended by itself (128 + the signal when
  // a signal ended it); nullopt (after killing it) when it still ran at the
  // bound.
  std::optional<int> Wait(std::chrono::seconds bound = kExitBound);
  // Ends the process from outside with SIGKILL.
  void Stop();
  // Sends sig, as an orchestrator would.
  void Signal(int sig);
  // Whether the process has ended (and is reaped).
  bool Exited();

  // Waits until standard error holds text, or the process ended, or the bound.
  bool WaitForStderr(const std::string& text, std::chrono::seconds bound = kReadyBound);
  std::string Stderr();
  std::string Stdout();
  // The messages of standard error, prefix removed; a line without the
  // standard prefix fails the test.
  std::vector<std::string> LogMessages();

 private:
  void drain(int fd, std::string& into);
  bool reap();
  void joinReaders();

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::mutex mu_;
  std::string stdout_, stderr_;
  std::thread out_reader_, err_reader_;
};

// The environment of a complete, working configuration minus the stores
// (POSTGRES_URL, REDIS_URL), plus what the sanitizers and the loader need.
// Both listeners are on free loopback ports.
Env BaseServiceEnv();

// The port of an address "host:port".
unsigned short PortOf(const std::string& addr);

// Retries a request to 127.0.0.1:port until the server answers (any status)
// or the bound passes; whether it answered.
bool WaitUntilServing(unsigned short port, std::chrono::seconds bound = kReadyBound);

}  // namespace latchkey::testing
