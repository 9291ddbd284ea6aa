#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <boost/json.hpp>

#include "repositories/user_repository.h"
#include "services/helpers.h"
#include "support/http_client.h"
#include "support/sockets.h"
#include "support/stores.h"
#include "support/users.h"

namespace latchkey::testing {

using namespace std::chrono_literals;

namespace {

const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

}  // namespace

pid_t SpawnBinary(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd, int stdin_fd,
                  int stdout_fd, int stderr_fd, bool new_session) {
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = LATCHKEY_BINARY;
  std::vector<std::string> words = args;
  std::vector<char*> argv{binary.data()};
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    if (new_session) ::setsid();
    ::dup2(stdin_fd, STDIN_FILENO);
    ::dup2(stdout_fd, STDOUT_FILENO);
    ::dup2(stderr_fd, STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

ServiceProcess::ServiceProcess(const Env& env, const std::filesystem::path& cwd) {
  int out[2], err[2];
  // Close-on-exec keeps these pipes out of later children, so each reader
  // sees the end of its stream as soon as its own process is gone.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_ = SpawnBinary({}, env, cwd, STDIN_FILENO, out[1], err[1], false);
  ::close(out[1]);
  ::close(err[1]);
  out_reader_ = std::thread([this, fd = out[0]] { drain(fd, stdout_); });
  err_reader_ = std::thread([this, fd = err[0]] { drain(fd, stderr_); });
}

ServiceProcess::~ServiceProcess() { Stop(); }

std::optional<int> ServiceProcess::Wait(std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!reap() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (!exited_) {
    Stop();
    return std::nullopt;
  }
  return status_;
}

void ServiceProcess::Stop() {
  if (exited_) {
    joinReaders();
    return;
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  exited_ = true;
  joinReaders();
}

void ServiceProcess::Signal(int sig) {
  if (!reap()) ::kill(pid_, sig);
}

bool ServiceProcess::Exited() { return reap(); }

bool ServiceProcess::WaitForStderr(const std::string& text, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (reap()) return Stderr().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string ServiceProcess::Stderr() {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::string ServiceProcess::Stdout() {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::vector<std::string> ServiceProcess::LogMessages() {
  std::vector<std::string> messages;
  std::string all = Stderr();
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "unterminated line: " << all.substr(pos);
    if (nl == std::string::npos) break;
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    // AddressSanitizer says once that it follows coroutine stack switches
    // only as far as they are announced to it (they are).
    static const std::regex kSanitizerNotice(
        R"(==[0-9]+==WARNING: ASan doesn't fully support makecontext/swapcontext functions.*)");
    if (std::regex_match(line, kSanitizerNotice)) continue;
    std::smatch m;
    if (!std::regex_match(line, m, kLogLine)) {
      ADD_FAILURE() << "not a standard log line: " << line;
      continue;
    }
    messages.push_back(m[1]);
  }
  return messages;
}

void ServiceProcess::drain(int fd, std::string& into) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

bool ServiceProcess::reap() {
  if (exited_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exited_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  joinReaders();
  return true;
}

void ServiceProcess::joinReaders() {
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

Env BaseServiceEnv() {
  Env env{{"FRONTEND_URL", "http://front.test"},
          {"POSTGRES_MIGRATION_FILE_PATH", SchemaPath()},
          {"CLIENT_ID", "startup-client"},
          {"CLIENT_SECRET", "first secret"},
          {"JWT_SECRET", "unused"},
          {"SERVER_ADDR", "127.0.0.1:" + std::to_string(FreeLoopbackPort())},
          {"OPS_ADDR", "127.0.0.1:" + std::to_string(FreeLoopbackPort())}};
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

void CreateAccount(const TestDatabase& database, const std::string& email, const std::string& password) {
  auto users = repositories::NewUserRepository(database.Pool());
  CreateTestUser(*users, email, password);
}

Env ServiceEnvWithFlow(const std::string& postgres_url, const std::string& redis_url) {
  Env env = BaseServiceEnv();
  env["POSTGRES_URL"] = postgres_url;
  env["REDIS_URL"] = redis_url;
  env["CLIENT_REDIRECT_URIS"] = "https://app.test/cb";
  env["CLIENT_GRANT_TYPES"] = "authorization_code,refresh_token";
  return env;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::seconds bound) {
  for (auto deadline = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    if (cond()) return true;
  }
  return cond();
}

std::string AuthorizeSession(unsigned short port) {
  auto r = SendRequest(port, "GET",
                       std::string("/oauth/authorize?client_id=startup-client&redirect_uri=https%3A%2F%2Fapp.test%2Fcb"
                                   "&scope=profile%3Aread&code_challenge_method=S256&code_challenge=") +
                           kPKCEChallenge);
  EXPECT_TRUE(r.has_value()) << ErrorText(r.error());
  if (!r) return "";
  EXPECT_EQ(r->status, 302) << r->body;
  const std::string location = r->Header("location").value_or("");
  const auto at = location.find("session=");
  EXPECT_NE(at, std::string::npos) << location;
  return at == std::string::npos ? "" : location.substr(at + 8);
}

std::string CodeOf(const std::string& login_answer) {
  const std::string marker = "code=";
  const auto at = login_answer.find(marker);
  EXPECT_NE(at, std::string::npos) << login_answer;
  if (at == std::string::npos) return "";
  const auto end = login_answer.find_first_of("&\"", at);
  return login_answer.substr(at + marker.size(),
                             end == std::string::npos ? std::string::npos : end - at - marker.size());
}

std::string JSONField(const std::string& json, const char* name) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return "";
  const auto* f = v.as_object().if_contains(name);
  return f != nullptr && f->is_string() ? std::string(f->as_string()) : "";
}

unsigned short PortOf(const std::string& addr) {
  return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

bool WaitUntilServing(unsigned short port, std::chrono::seconds bound) {
  return Eventually([port] { return SendRequest(port, "GET", "/").has_value(); }, bound);
}

}  // namespace latchkey::testing
