// Store calls inside a request end by the request's deadline: a statement
// that runs too long is cancelled on the server, a wait for a connection
// gives up, and a frozen server holds no caller beyond the deadline. The
// pool serves again afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/pg.h"
#include "support/private_stores.h"
#include "support/stores.h"
#include "util/deadline.h"

namespace latchkey::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Statement kSlow{"deadline_slow", "SELECT pg_sleep(120)"};
constexpr Statement kOne{"deadline_one", "SELECT 1"};
// Generous: only keeps a broken build from hanging; the statements above
// would take minutes without the deadline.
constexpr auto kBound = 40s;

bool timedOut(const Error& err) { return ErrorText(err).find("database did not answer within") != std::string::npos; }

std::shared_ptr<PgPool> poolFor(const std::string& url) {
  auto pool = PgPool::Create(url);
  EXPECT_TRUE(pool) << ErrorText(pool.error());
  return pool ? *pool : nullptr;
}

TEST(PgDeadlineTest, AStatementPastTheDeadlineFailsAndIsCancelledOnTheServer) {
  testing::TestDatabase database;
  auto pool = poolFor(database.URL() + "?pool_max_conns=2");
  ASSERT_TRUE(pool);
  const auto start = Clock::now();
  {
    DeadlineScope scope(start + 300ms);
    auto r = pool->Query(kSlow, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(timedOut(r.error())) << ErrorText(r.error());
  }
  EXPECT_LT(Clock::now() - start, kBound);

  // Closing the connection alone would leave the backend sleeping for two
  // minutes; the cancel request ends the statement.
  const std::string running =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "state = 'active' AND query = 'SELECT pg_sleep(120)'";
  std::string count;
  for (auto until = Clock::now() + kBound; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    count = database.Scalar(running);
    if (count == "0") break;
  }
  EXPECT_EQ(count, "0");

  auto after = pool->QueryRow(kOne, {});
  ASSERT_TRUE(after) << ErrorText(after.error());
  EXPECT_EQ(after->Text(0, 0), "1");
}

TEST(PgDeadlineTest, WaitingForABusyPoolEndsByTheDeadline) {
  testing::TestDatabase database;
  auto pool = poolFor(database.URL() + "?pool_max_conns=1");
  ASSERT_TRUE(pool);
  {
    auto tx = pool->Begin();  // holds the only connection
    ASSERT_TRUE(tx) << ErrorText(tx.error());
    DeadlineScope scope(Clock::now() + 200ms);
    auto r = pool->Query(kOne, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(timedOut(r.error())) << ErrorText(r.error());
    auto begun = pool->Begin();
    ASSERT_FALSE(begun);
    EXPECT_TRUE(timedOut(begun.error())) << ErrorText(begun.error());
  }
  EXPECT_TRUE(pool->Query(kOne, {}));
}

TEST(PgDeadlineTest, AFrozenServerHoldsCallersOnlyUntilTheDeadline) {
  testing::PrivatePostgres server;
  ASSERT_TRUE(server.Start());
  auto pool = poolFor(server.URL());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Query(kOne, {}));

  ASSERT_TRUE(server.Freeze());
  const auto start = Clock::now();
  {
    // The idle connection hangs in its statement; the second call opens a
    // new connection, whose start-up hangs.
    DeadlineScope scope(start + 300ms);
    auto r = pool->Query(kOne, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(timedOut(r.error())) << ErrorText(r.error());
  }
  {
    DeadlineScope scope(Clock::now() + 300ms);
    auto tx = pool->Begin();
    ASSERT_FALSE(tx);
    EXPECT_NE(ErrorText(tx.error()), "");
  }
  EXPECT_LT(Clock::now() - start, kBound);

  ASSERT_TRUE(server.Thaw());
  auto after = pool->QueryRow(kOne, {});
  ASSERT_TRUE(after) << ErrorText(after.error());
  EXPECT_EQ(after->Text(0, 0), "1");
}

}  // namespace
}  // namespace latchkey::db
