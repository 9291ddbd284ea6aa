// The real binary in front of a PostgreSQL server that freezes (SIGSTOP on
// the server and every backend, as a hung machine would look): requests that
// need no store are answered at once, store-bound ones by their deadline,
// overflow is refused with 503, and service resumes once the server thaws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/private_stores.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/stores.h"
#include "util/cpus.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far above the request deadline, far below forever: only a request that
// waits for the frozen server itself runs into it.
constexpr auto kBound = 60s;

class FrozenDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(postgres_.Start()); }

  // Starts the service on the private server and waits until it serves.
  std::unique_ptr<ServiceProcess> Start(const Env& extra) {
    Env env = BaseServiceEnv();
    env["POSTGRES_URL"] = postgres_.URL();
    env["REDIS_URL"] = redis_.URL();
    for (const auto& [k, v] : extra) env[k] = v;
    port_ = PortOf(env["SERVER_ADDR"]);
    ops_port_ = PortOf(env["OPS_ADDR"]);
    auto p = std::make_unique<ServiceProcess>(env, dir_);
    EXPECT_TRUE(WaitUntilServing(port_)) << p->Stderr();
    return p;
  }

  // Revocation reads the client from PostgreSQL; it answers 200 when that
  // works and 503 (empty body) when the store fails.
  Result<ClientResponse> Revoke() {
    return SendRequest(port_, "POST", "/oauth/revoke",
                       "token=unknown&client_id=startup-client&client_secret=first%20secret",
                       {{"Content-Type", "application/x-www-form-urlencoded"}});
  }

  // Revokes until the answer is 200 or the bound passes; the last status.
  int RevokeUntilServed() {
    int status = 0;
    for (auto until = Clock::now() + kBound; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      auto r = Revoke();
      status = r ? r->status : -1;
      if (status == 200) break;
    }
    return status;
  }

  ScratchDir dir_{"frozen"};
  PrivatePostgres postgres_;
  TestRedis redis_;
  unsigned short port_ = 0;
  unsigned short ops_port_ = 0;
};

TEST_F(FrozenDatabaseTest, NoStoreRoutesAnswerAtOnceStoreRoutesByTheirDeadlineAndServiceResumes) {
  auto service = Start({{"REQUEST_TIMEOUT", "5s"}, {"SERVER_WORKERS", "2"}});
  ASSERT_EQ(RevokeUntilServed(), 200);

  ASSERT_TRUE(postgres_.Freeze());
  // More store-bound requests than workers: every worker waits.
  constexpr int kHeld = 4;
  std::atomic<int> pending{kHeld};
  std::vector<int> statuses(kHeld, 0);
  std::vector<Clock::duration> took(kHeld);
  std::vector<std::thread> held;
  for (int i = 0; i < kHeld; ++i) {
    held.emplace_back([&, i] {
      const auto start = Clock::now();
      auto r = Revoke();
      took[i] = Clock::now() - start;
      statuses[i] = r ? r->status : -1;
      --pending;
    });
  }
  std::this_thread::sleep_for(500ms);

  // A request that needs no store is not queued behind them.
  for (const char* target : {"/nowhere", "/api/v1/me/"}) {
    SCOPED_TRACE(target);
    auto r = SendRequest(port_, "GET", target);
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->status, std::string(target) == "/nowhere" ? 404 : 301);
  }
  EXPECT_GT(pending.load(), 0) << "the store-bound requests were answered before the one that needed no store";

  for (auto& t : held) t.join();
  for (int i = 0; i < kHeld; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[i], 503);  // the route's answer to a failing store
    EXPECT_LT(took[i], kBound);
  }

  ASSERT_TRUE(postgres_.Thaw());
  EXPECT_EQ(RevokeUntilServed(), 200);
  service->Stop();
}

// While more requests wait for the frozen server than there are threads, a
// request that needs only Redis (a sign-in to a session that does not exist:
// the rate limit and the session are in Redis) is answered before any of
// them: none holds a thread that it needs.
TEST_F(FrozenDatabaseTest, RequestsThatNeedOnlyRedisAnswerWhileOthersWaitForTheFrozenServer) {
  auto service = Start({{"REQUEST_TIMEOUT", "5s"}});
  ASSERT_EQ(RevokeUntilServed(), 200);

  ASSERT_TRUE(postgres_.Freeze());
  const int held_count = static_cast<int>(2 * UsableCPUs() + 4);
  std::atomic<int> pending{held_count};
  std::vector<std::thread> held;
  for (int i = 0; i < held_count; ++i) {
    held.emplace_back([&] {
      (void)Revoke();
      --pending;
    });
  }
  std::this_thread::sleep_for(500ms);

  auto r = SendRequest(port_, "POST", "/oauth/session/login",
                       R"({"session":"no-such-session","email":"ada@example.test","password":"long enough"})",
                       {{"Content-Type", "application/json"}});
  const int still_pending = pending.load();
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_NE(r->body.find("invalid_grant"), std::string::npos) << r->body;
  EXPECT_EQ(still_pending, held_count) << "requests waiting for the frozen server were answered first";

  for (auto& t : held) t.join();
  ASSERT_TRUE(postgres_.Thaw());
  EXPECT_EQ(RevokeUntilServed(), 200);
  service->Stop();
}

TEST_F(FrozenDatabaseTest, AFullQueueIsRefusedAtOnceWithRetryAfter) {
  auto service = Start({{"REQUEST_TIMEOUT", "5s"}, {"SERVER_WORKERS", "1"}, {"SERVER_QUEUE_LIMIT", "1"}});
  ASSERT_EQ(RevokeUntilServed(), 200);

  ASSERT_TRUE(postgres_.Freeze());
  std::thread first([&] { (void)Revoke(); });  // takes the only worker
  std::this_thread::sleep_for(500ms);
  // One of the next two waits in the queue; the other finds it full and is
  // answered first, long before any deadline.
  std::latch one_answered{1};
  std::vector<Result<ClientResponse>> results(2, ClientResponse{});
  std::atomic<int> first_answer{-1};
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      results[i] = Revoke();
      int none = -1;
      first_answer.compare_exchange_strong(none, i);
      one_answered.count_down();
    });
  }
  one_answered.wait();
  ASSERT_TRUE(postgres_.Thaw());
  first.join();
  for (auto& t : clients) t.join();

  const int shed = first_answer.load();
  ASSERT_GE(shed, 0);
  ASSERT_TRUE(results[shed]) << ErrorText(results[shed].error());
  EXPECT_EQ(results[shed]->status, 503);
  EXPECT_EQ(results[shed]->Header("Retry-After"), "1");
  EXPECT_EQ(results[shed]->body, "503 Service Unavailable");
  EXPECT_EQ(RevokeUntilServed(), 200);
  auto metrics = SendRequest(ops_port_, "GET", "/metrics");
  ASSERT_TRUE(metrics) << ErrorText(metrics.error());
  EXPECT_NE(metrics->body.find("\nlatchkey_http_requests_shed_total 1\n"), std::string::npos) << metrics->body;
  service->Stop();
}

}  // namespace
}  // namespace latchkey::testing
