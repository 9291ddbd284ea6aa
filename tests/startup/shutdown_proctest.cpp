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

#include "support/http_client.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/stores.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;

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

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = ServiceEnvWithFlow(database_.URL(), redis_.URL());
    port_ = PortOf(env_["SERVER_ADDR"]);

    CreateAccount(database_, "slow@example.test", "correct horse");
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
    return database_.Scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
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
  ScratchDir dir_{"shutdown"};
  Env env_;
  unsigned short port_ = 0;
};

TEST_F(ShutdownTest, SIGTERMLetsTheRequestInFlightFinishAndExitsWithZero) {
  ServiceProcess p(env_, dir_);
  ASSERT_TRUE(WaitUntilServing(port_)) << p.Stderr();
  const std::string session = AuthorizeSession(port_);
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
  ASSERT_TRUE(Eventually([&] { return serviceWaitsForLock(); })) << p.Stderr();

  p.Signal(SIGTERM);
  EXPECT_TRUE(Eventually([&] { return connectRefused(port_); })) << "new connections are still accepted";
  EXPECT_TRUE(idle.WaitClosed(kReadyBound)) << "the idle connection stayed open";
  // Readiness fails for the whole stop, while the operations listener still answers.
  auto ready = SendRequest(PortOf(env_["OPS_ADDR"]), "GET", "/readyz");
  ASSERT_TRUE(ready.has_value()) << ErrorText(ready.error());
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, R"({"server":"stopping"})");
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

TEST_F(ShutdownTest, ARequestBeingReadWhenTheStopBeginsIsAnsweredWithConnectionClose) {
  ServiceProcess p(env_, dir_);
  ASSERT_TRUE(WaitUntilServing(port_)) << p.Stderr();
  // The interim answer to "Expect: 100-continue" shows that the service has
  // read the header; the body follows only after the signal.
  const std::string body = "token=unknown";
  HttpConnection conn(port_);
  ASSERT_FALSE(
      conn.SendRaw("POST /oauth/revoke HTTP/1.1\r\nHost: test\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n"));
  auto interim = conn.ReadResponse();
  ASSERT_TRUE(interim.has_value()) << ErrorText(interim.error());
  ASSERT_EQ(interim->status, 100);

  p.Signal(SIGTERM);
  ASSERT_TRUE(Eventually([&] { return connectRefused(port_); })) << "new connections are still accepted";
  ASSERT_FALSE(conn.SendRaw(body));
  auto answer = conn.ReadResponse();
  ASSERT_TRUE(answer.has_value()) << ErrorText(answer.error());
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->Header("connection"), "close");
  EXPECT_TRUE(conn.WaitClosed(kReadyBound));
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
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
    const std::string session = AuthorizeSession(port_);
    auto lock = lockUsers();
    ASSERT_TRUE(lock.has_value());
    Result<ClientResponse> login = Fail(NewError("not answered"));
    std::thread client = signIn(session, &login);
    ASSERT_TRUE(Eventually([&] { return serviceWaitsForLock(); })) << p.Stderr();

    p.Signal(SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(Eventually([&] { return connectRefused(port_); }));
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
