// The real binary, started as a child process with an environment of the
// test's own, in a working directory of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/app.h"
#include "support/http_client.h"
#include "support/stores.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Generous bounds that only keep a broken build from hanging the suite; no
// assertion is made about how fast anything happens.
constexpr auto kExitBound = 90s;
constexpr auto kReadyBound = 60s;

const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

// A TCP socket on 127.0.0.1 that listens but never accepts or answers: the
// kernel completes connections, and the peer then waits for bytes forever.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  unsigned short Port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

unsigned short freePort() {
  SilentListener l;
  return l.Port();
}

// The child process and what it wrote.
class Proc {
 public:
  Proc(const Env& env, const std::filesystem::path& cwd) {
    int out[2], err[2];
    // Close-on-exec keeps these pipes out of later children, so each reader
    // sees the end of its stream as soon as its own process is gone.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = LATCHKEY_BINARY;
    char* argv[] = {binary.data(), nullptr};

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::close(out[0]);
      ::close(err[0]);
      ::close(out[1]);
      ::close(err[1]);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_reader_ = std::thread([this, fd = out[0]] { drain(fd, stdout_); });
    err_reader_ = std::thread([this, fd = err[0]] { drain(fd, stderr_); });
  }

  ~Proc() { Stop(); }

  // The exit status once the process ended by itself; nullopt (after killing
  // it) when it was still running at the bound.
  std::optional<int> Wait(std::chrono::seconds bound = kExitBound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!reap() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!exited_) {
      Stop();
      return std::nullopt;
    }
    return status_;
  }

  // Ends the process from outside, as an operator would.
  void Stop() {
    if (exited_) {
      joinReaders();
      return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
    joinReaders();
  }

  // Waits until standard error holds text, or the process ended, or the bound.
  bool WaitForStderr(const std::string& text, std::chrono::seconds bound = kReadyBound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(text) != std::string::npos) return true;
      if (reap()) return Stderr().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

  // The messages of standard error, prefix removed; a line without the
  // standard prefix fails the test.
  std::vector<std::string> LogMessages() {
    std::vector<std::string> messages;
    std::string all = Stderr();
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      EXPECT_NE(nl, std::string::npos) << "unterminated line: " << all.substr(pos);
      if (nl == std::string::npos) break;
      std::string line = all.substr(pos, nl - pos);
      pos = nl + 1;
      std::smatch m;
      if (!std::regex_match(line, m, kLogLine)) {
        ADD_FAILURE() << "not a standard log line: " << line;
        continue;
      }
      messages.push_back(m[1]);
    }
    return messages;
  }

 private:
  void drain(int fd, std::string& into) {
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
  // True once the process has ended; keeps its exit status.
  bool reap() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    joinReaders();
    return true;
  }

  void joinReaders() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::mutex mu_;
  std::string stdout_, stderr_;
  std::thread out_reader_, err_reader_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("latchkey_startup_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The environment of a complete, working configuration minus the stores,
  // plus what the sanitizers and the loader need.
  static Env baseEnv() {
    Env env{{"FRONTEND_URL", "http://front.test"},
            {"POSTGRES_MIGRATION_FILE_PATH", SchemaPath()},
            {"CLIENT_ID", "startup-client"},
            {"CLIENT_SECRET", "first secret"},
            {"JWT_SECRET", "unused"},
            {"SERVER_ADDR", "127.0.0.1:" + std::to_string(freePort())}};
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    return env;
  }

  // Runs the binary to its end and returns its exit status and messages.
  std::pair<std::optional<int>, std::vector<std::string>> runToEnd(const Env& env) {
    Proc p(env, dir_);
    auto status = p.Wait();
    return {status, p.LogMessages()};
  }

  std::filesystem::path dir_;
};

TEST_F(StartupTest, ConfigurationProblemsAreOneFatalLine) {
  struct Case {
    const char* name;
    Env env;
    std::string want;
  };
  Env bad_ttl = baseEnv();
  bad_ttl["POSTGRES_URL"] = "postgres://127.0.0.1:1/none";
  bad_ttl["REDIS_URL"] = "redis://127.0.0.1:1";
  bad_ttl["JWT_TTL"] = "1 day";
  Env only_path;
  if (const char* v = std::getenv("PATH")) only_path["PATH"] = v;
  const Case cases[] = {
      {"nothing set", only_path,
       "config: env: required environment variable \"FRONTEND_URL\" is not set; "
       "required environment variable \"POSTGRES_URL\" is not set; "
       "required environment variable \"POSTGRES_MIGRATION_FILE_PATH\" is not set; "
       "required environment variable \"REDIS_URL\" is not set; "
       "required environment variable \"CLIENT_ID\" is not set; "
       "required environment variable \"CLIENT_SECRET\" is not set; "
       "required environment variable \"JWT_SECRET\" is not set"},
      {"stores missing", baseEnv(),
       "config: env: required environment variable \"POSTGRES_URL\" is not set; required environment variable "
       "\"REDIS_URL\" is not set"},
      {"bad lifetime", bad_ttl,
       "config: env: parse error on field \"TTL\" of type \"duration\": unable to parse duration: unknown unit "
       "\" day\" in duration \"1 day\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, messages] = runToEnd(c.env);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(messages, std::vector<std::string>{c.want});
  }
}

TEST_F(StartupTest, StoreProblemsEndWithTheLineOfTheirStep) {
  TestDatabase database;
  SilentListener silent_pg, silent_redis;
  struct Case {
    const char* name;
    Env set;
    std::string want_prefix;
  };
  const std::string pg = database.URL();
  const std::string redis = TestRedisBaseURL();
  const Case cases[] = {
      {"unparsable PostgreSQL URL", {{"POSTGRES_URL", "postgres://%zz"}, {"REDIS_URL", redis}},
       "postgres: failed to create DB: "},
      {"PostgreSQL that never answers",
       {{"POSTGRES_URL", "postgres://postgres@127.0.0.1:" + std::to_string(silent_pg.Port()) + "/db"},
        {"REDIS_URL", redis}},
       "postgres: failed to connect to DB: "},
      {"missing migration file",
       {{"POSTGRES_URL", pg}, {"REDIS_URL", redis}, {"POSTGRES_MIGRATION_FILE_PATH", (dir_ / "none.sql").string()}},
       "migrations: failed to execute migrations: "},
      {"Redis URL of another scheme", {{"POSTGRES_URL", pg}, {"REDIS_URL", "http://127.0.0.1:6379"}},
       "redis: invalid Redis URL: "},
      {"Redis that never answers",
       {{"POSTGRES_URL", pg}, {"REDIS_URL", "redis://127.0.0.1:" + std::to_string(silent_redis.Port())}},
       "redis: failed to connect to Redis: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = baseEnv();
    for (const auto& [k, v] : c.set) env[k] = v;
    auto [status, messages] = runToEnd(env);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    EXPECT_TRUE(messages[0].starts_with(c.want_prefix)) << messages[0];
    EXPECT_GT(messages[0].size(), c.want_prefix.size()) << "the cause is missing";
  }
  // Nothing was registered: the client is seeded only after every store is up.
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM oauth_clients"), "0");
}

TEST_F(StartupTest, AFailingClientRegistrationIsTheSeedClientLine) {
  // A migration file that creates no tables: every step up to the client
  // registration succeeds, and the registration finds no table to write to.
  TestDatabase database(false);
  TestRedis redis;
  std::ofstream(dir_ / "empty.sql") << "-- nothing yet\n";
  Env env = baseEnv();
  env["POSTGRES_URL"] = database.URL();
  env["REDIS_URL"] = redis.URL();
  env["POSTGRES_MIGRATION_FILE_PATH"] = (dir_ / "empty.sql").string();
  auto [status, messages] = runToEnd(env);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(messages, std::vector<std::string>{
                          "seed client: ERROR: relation \"oauth_clients\" does not exist (SQLSTATE 42P01)"});
}

TEST_F(StartupTest, AnAddressInUseFailsAfterTheStartingLine) {
  TestDatabase database;
  TestRedis redis;
  SilentListener taken;
  Env env = baseEnv();
  env["POSTGRES_URL"] = database.URL();
  env["REDIS_URL"] = redis.URL();
  env["SERVER_ADDR"] = "127.0.0.1:" + std::to_string(taken.Port());
  auto [status, messages] = runToEnd(env);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], "starting server on " + env["SERVER_ADDR"]);
  EXPECT_TRUE(messages[1].starts_with("server: ")) << messages[1];
  EXPECT_GT(messages[1].size(), std::string("server: ").size());
  // The steps before serving did their work and are not undone.
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM oauth_clients WHERE client_id = 'startup-client'"), "1");
}

// Introspection answers only to an authenticated client, which makes it a
// probe for whether a secret authenticates.
int introspectStatus(unsigned short port, const std::string& secret) {
  auto r = SendRequest(port, "POST", "/oauth/introspect", "token=unknown",
                       {{"Content-Type", "application/x-www-form-urlencoded"},
                        TestApp::Basic("startup-client", secret)});
  EXPECT_TRUE(r.has_value()) << ErrorText(r.error());
  return r ? r->status : 0;
}

unsigned short portOf(const std::string& addr) {
  return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

TEST_F(StartupTest, ServesAndKeepsTheSeededClientInStepWithTheSettings) {
  TestDatabase database;
  TestRedis redis;
  Env env = baseEnv();
  env["POSTGRES_URL"] = database.URL();
  env["REDIS_URL"] = redis.URL();
  // The client comes from a .env file in the working directory.
  env.erase("CLIENT_ID");
  env.erase("CLIENT_SECRET");
  std::ofstream(dir_ / ".env") << "CLIENT_ID=startup-client\n"
                               << "CLIENT_SECRET='first secret'\n"
                               << "CLIENT_GRANT_TYPES=authorization_code,refresh_token\n";
  const unsigned short port = portOf(env["SERVER_ADDR"]);
  const std::string where = "SELECT %s FROM oauth_clients WHERE client_id = 'startup-client'";
  auto column = [&](const std::string& c) {
    return database.Scalar(std::regex_replace(where, std::regex("%s"), c));
  };

  {
    Proc p(env, dir_);
    ASSERT_TRUE(p.WaitForStderr("starting server on " + env["SERVER_ADDR"] + "\n")) << p.Stderr();
    // The line is written just before the server binds; retry until it does.
    Result<ClientResponse> r;
    for (auto deadline = std::chrono::steady_clock::now() + kReadyBound; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      r = SendRequest(port, "GET", "/");
      if (r) break;
    }
    ASSERT_TRUE(r.has_value()) << ErrorText(r.error()) << "\n" << p.Stderr();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found");

    EXPECT_EQ(column("count(*)"), "1");
    EXPECT_EQ(column("trusted"), "t");
    EXPECT_EQ(column("is_active"), "t");
    EXPECT_EQ(column("name"), "Basic Client");
    EXPECT_EQ(column("redirect_uris::text"), "null");
    EXPECT_EQ(column("grant_types::text"), R"(["authorization_code","refresh_token"])");
    EXPECT_TRUE(column("client_secret").starts_with("$2a$10$"));
    EXPECT_EQ(introspectStatus(port, "first secret"), 200);
    EXPECT_EQ(introspectStatus(port, "second secret"), 401);
    p.Stop();
    auto messages = p.LogMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "starting server on " + env["SERVER_ADDR"]);
  }

  // Restart with another secret and name in the environment, which wins over
  // the .env file.
  env["CLIENT_SECRET"] = "second secret";
  env["CLIENT_NAME"] = "Renamed";
  env["CLIENT_REDIRECT_URIS"] = "http://localhost:3000/callback";
  {
    Proc p(env, dir_);
    ASSERT_TRUE(p.WaitForStderr("starting server on ")) << p.Stderr();
    bool up = false;
    for (auto deadline = std::chrono::steady_clock::now() + kReadyBound;
         !up && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      up = SendRequest(port, "GET", "/").has_value();
    }
    ASSERT_TRUE(up) << p.Stderr();
    EXPECT_EQ(column("count(*)"), "1");
    EXPECT_EQ(column("name"), "Renamed");
    EXPECT_EQ(column("redirect_uris::text"), R"(["http://localhost:3000/callback"])");
    EXPECT_EQ(introspectStatus(port, "second secret"), 200);
    EXPECT_EQ(introspectStatus(port, "first secret"), 401);
    p.Stop();
  }
}

}  // namespace
}  // namespace latchkey::testing
