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
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/stores.h"

namespace latchkey::testing {

using Env = std::map<std::string, std::string>;

// Generous bounds that only keep a broken build from hanging the suite; no
// assertion is made about how fast anything happens.
inline constexpr std::chrono::seconds kExitBound{90};
inline constexpr std::chrono::seconds kReadyBound{60};

// Forks and runs the binary with args in cwd, with exactly the environment
// env and the three descriptors as its standard streams (close-on-exec
// descriptors do not reach it); new_session puts it in a session of its own.
pid_t SpawnBinary(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd, int stdin_fd,
                  int stdout_fd, int stderr_fd, bool new_session);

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

// Polls cond every 20 ms until it holds or the bound passes; whether it held.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds bound = kReadyBound);

// The code_verifier and code_challenge of RFC 7636's example.
inline constexpr const char* kPKCEVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
inline constexpr const char* kPKCEChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// The sign-in of a served binary whose seeded client (BaseServiceEnv) has the
// redirect address https://app.test/cb and the grant types
// authorization_code,refresh_token (ServiceEnvWithFlow adds both):
// an authorization session for the PKCE pair above, its token, or the empty
// text after a test failure.
std::string AuthorizeSession(unsigned short port);
// The code in the redirect address of a successful sign-in's answer.
std::string CodeOf(const std::string& login_answer);

// The environment of a complete, working configuration minus the stores
// (POSTGRES_URL, REDIS_URL), plus what the sanitizers and the loader need.
// Both listeners are on free loopback ports.
Env BaseServiceEnv();
// The same with the stores and the seeded client's redirect address and grant
// types for the whole authorization-code flow.
Env ServiceEnvWithFlow(const std::string& postgres_url, const std::string& redis_url);

// An account made straight in the database, with a bcrypt hash of password.
void CreateAccount(const TestDatabase& database, const std::string& email, const std::string& password);

// The text member name of a JSON object text, or the empty text.
std::string JSONField(const std::string& json, const char* name);

// The port of an address "host:port".
unsigned short PortOf(const std::string& addr);

// Retries a request to 127.0.0.1:port until the server answers (any status)
// or the bound passes; whether it answered.
bool WaitUntilServing(unsigned short port, std::chrono::seconds bound = kReadyBound);

}  // namespace latchkey::testing
