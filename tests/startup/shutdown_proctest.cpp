// Stopping the real binary with signals while a request is in flight. The
// request is held inside the service by a table lock the test takes, so the
// signal arrives while it is certainly running, whatever the machine's speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "repositories/user_repository.h"
#include "services/helpers.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/stores.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Whether a connection to 127.0.0.1:port is refused (nothing listens).
bool connectRefused(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// Polls cond until it holds or the bound passes.
template <typename Cond>
bool eventually(Cond cond, std::chrono::seconds bound = kReadyBound) {
  for (auto deadline = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    if (cond()) return true;
  }
  return cond();
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("latchkey_shutdown_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    env_ = BaseServiceEnv();
    env_["POSTGRES_URL"] = database_.URL();
    env_["REDIS_URL"] = redis_.URL();
    env_["CLIENT_REDIRECT_URIS"] = "https://app.test/cb";
    env_["CLIENT_GRANT_TYPES"] = "authorization_code,refresh_token";
    port_ = PortOf(env_["SERVER_ADDR"]);

    auto users = repositories::NewUserRepository(database_.Pool());
    auto hash = services::BcryptHash("correct horse");
    ASSERT_TRUE(hash.has_value());
    models::User u;
    u.Email = "slow@example.test";
    u.PasswordHash = *hash;
    u.FirstName = "Slow";
    u.SecondName = "Signer";
    u.Sex = "FEMALE";
    ASSERT_TRUE(users->CreateUser(u).has_value());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An authorization session of the seeded client, ready for sign-in.
  std::string authorize() {
    auto r = SendRequest(port_, "GET",
                         std::string("/oauth/authorize?client_id=startup-client&redirect_uri=https%3A%2F%2Fapp.test"
                                     "%2Fcb&code_challenge_method=S256&code_challenge=") +
                             kChallenge);
    EXPECT_TRUE(r.has_value());
    if (!r) return "";
    EXPECT_EQ(r->status, 302) << r->body;
    const std::string location = r->Header("location").value_or("");
    const auto at = location.find("session=");
    EXPECT_NE(at, std::string::npos) << location;
    return at == std::string::npos ? "" : location.substr(at + 8);
  }

  // Holds every statement on users until the transaction ends.
  std::optional<db::Transaction> lockUsers() {
    auto tx = database_.Pool()->Begin();
    EXPECT_TRUE(tx.has_value());
    if (!tx) return std::nullopt;
    auto locked = tx->Query(db::Statement{nullptr, "LOCK TABLE users IN ACCESS EXCLUSIVE MODE"}, {});
    EXPECT_TRUE(locked.has_value()) << ErrorText(locked.error());
    return std::move(*tx);
  }

  // Whether a statement of the service waits for the lock.
  bool serviceWaitsForLock() {
    return database_.Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                            "wait_event_type = 'Lock'") != "0";
  }

  // Starts a sign-in on a thread of its own; its answer lands in *out.
  std::thread signIn(const std::string& session, Result<ClientResponse>* out) {
    const std::string body = boost::json::serialize(
        boost::json::object{{"session", session}, {"email", "slow@example.test"}, {"password", "correct horse"}});
    return std::thread([this, body, out] {
      *out = SendRequest(port_, "POST", "/oauth/session/login", body, {{"Content-Type", "application/json"}});
    });
  }

  TestDatabase database_;
  TestRedis redis_;
  std::filesystem::path dir_;
  Env env_;
  unsigned short port_ = 0;
};

TEST_F(ShutdownTest, SIGTERMLetsTheRequestInFlightFinishAndExitsWithZero) {
  ServiceProcess p(env_, dir_);
  ASSERT_TRUE(WaitUntilServing(port_)) << p.Stderr();
  const std::string session = authorize();
  ASSERT_FALSE(session.empty());

  // A keep-alive connection that sits idle when the stop begins.
  HttpConnection idle(port_);
  auto first = idle.Send("GET", "/nowhere");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 404);

  auto lock = lockUsers();
  ASSERT_TRUE(lock.has_value());
  Result<ClientResponse> login = Fail(NewError("not answered"));
  std::thread client = signIn(session, &login);
  ASSERT_TRUE(eventually([&] { return serviceWaitsForLock(); })) << p.Stderr();

  p.Signal(SIGTERM);
  EXPECT_TRUE(eventually([&] { return connectRefused(port_); })) << "new connections are still accepted";
  EXPECT_TRUE(idle.WaitClosed(kReadyBound)) << "the idle connection stayed open";
  EXPECT_FALSE(p.Exited()) << "the process ended with a request in flight";

  ASSERT_FALSE(lock->Commit());
  client.join();
  ASSERT_TRUE(login.has_value()) << ErrorText(login.error());
  EXPECT_EQ(login->status, 200) << login->body;
  EXPECT_NE(login->body.find("\"redirect_url\":\"https://app.test/cb?code="), std::string::npos) << login->body;
  EXPECT_EQ(login->Header("connection"), "close");

  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  auto messages = p.LogMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "server stopped");
  // The sign-in did its work: the session now holds an authorization code.
  EXPECT_EQ(database_.Scalar("SELECT count(*) FROM authorization_codes"), "1");
}

TEST_F(ShutdownTest, WhatOutlastsTheGraceOrASecondSignalIsCutWithStatusOne) {
  struct Case {
    const char* name;
    const char* grace;
    bool second_signal;
  };
  const Case cases[] = {
      {"grace period ends", "1s", false},
      {"second signal", "1h", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = env_;
    env["SHUTDOWN_TIMEOUT"] = c.grace;
    ServiceProcess p(env, dir_);
    ASSERT_TRUE(WaitUntilServing(port_)) << p.Stderr();
    const std::string session = authorize();
    auto lock = lockUsers();
    ASSERT_TRUE(lock.has_value());
    Result<ClientResponse> login = Fail(NewError("not answered"));
    std::thread client = signIn(session, &login);
    ASSERT_TRUE(eventually([&] { return serviceWaitsForLock(); })) << p.Stderr();

    p.Signal(SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(eventually([&] { return connectRefused(port_); }));
      p.Signal(SIGINT);
    }
    EXPECT_EQ(p.Wait(), 1) << p.Stderr();
    client.join();
    EXPECT_FALSE(login.has_value()) << "a cut request was answered: " << login->status;
    auto messages = p.LogMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("server stopped: ") && messages.back().ends_with(" still open were cut"))
        << messages.back();
    lock.reset();  // rolls back
  }
}

TEST_F(ShutdownTest, AnIdleServiceStopsOnSIGINTAtOnce) {
  ServiceProcess p(env_, dir_);
  ASSERT_TRUE(WaitUntilServing(port_)) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  auto messages = p.LogMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "starting server on " + env_["SERVER_ADDR"]);
  EXPECT_EQ(messages.back(), "server stopped");
}

}  // namespace
}  // namespace latchkey::testing
