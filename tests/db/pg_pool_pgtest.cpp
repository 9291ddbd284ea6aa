// The pool: connection strings, deadlines, statement preparation, the
// connection bound and healing after lost connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "db/pg.h"
#include "db/pg_conninfo.h"
#include "support/io_thread.h"
#include "support/sockets.h"
#include "support/stores.h"
#include "util/coroutine.h"
#include "util/cpus.h"

namespace latchkey::db {
namespace {

using namespace std::chrono_literals;
using testing::IOThread;
using testing::TestDatabase;

// Picks the separator by whether the URL already has a query: "/db" becomes "/db?a=1", and
// "/db?x=y" becomes "/db?x=y&a=1". Nothing is escaped, so params must already be in URL form.
std::string urlWithParams(const std::string& url, const std::string& params) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + params;
}

TEST(PgConnSettingsTest, TakesPoolParametersOut) {
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound. The parser
  // takes its default for max_conns as an argument, so the cases below only need to expect the
  // same value that is passed in.
  const int defaults = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  struct Case {
    std::string name;
    std::string input;
    // What is left for libpq once the pool's own parameters are taken out. The rest must come
    // through byte for byte, including quotes, escapes and percent-encoding.
    std::string libpq;
    PoolOptions want;
  };
  // The expected options are listed as max_conns, min_conns, lifetime and idle time. In the first
  // case 1h30m is 3600 + 1800 = 5400 s. In the third, %33 decodes to the digit 3, so the value
  // reads 1m3s, which is 63 s. 500ms becomes 1 s, where cutting it down to whole seconds would
  // give 0, a different setting. A bare 0 is accepted without a unit.
  const std::vector<Case> cases = {
      {"url with every pool parameter",
       "postgres://u:p@db.test:5432/app?pool_max_conns=7&sslmode=disable&pool_min_conns=2&pool_max_conn_lifetime=1h30m"
       "&pool_max_conn_idle_time=90s",
       "postgres://u:p@db.test:5432/app?sslmode=disable",
       {7, 2, 5400s, 90s}},
      {"postgresql scheme, only pool parameters",
       "postgresql://u@db.test/app?pool_max_conns=3",
       "postgresql://u@db.test/app",
       {3, 0, 3600s, 1800s}},
      {"percent-encoded value",
       "postgres://u@db.test/app?pool_max_conn_lifetime=1m%33s&application_name=a%20b",
       "postgres://u@db.test/app?application_name=a%20b",
       {defaults, 0, 63s, 1800s}},
      {"url without query", "postgres://u@db.test/app", "postgres://u@db.test/app", {defaults, 0, 3600s, 1800s}},
      {"sub-second limits round up",
       "postgres://u@db.test/app?pool_max_conn_lifetime=500ms&pool_max_conn_idle_time=0",
       "postgres://u@db.test/app",
       {defaults, 0, 1s, 0s}},
      {"key/value string",
       "host=db.test user=u pool_max_conns=5 dbname='my db' pool_max_conn_idle_time = '10m'",
       "host=db.test user=u dbname='my db'",
       {5, 0, 3600s, 600s}},
      {"key/value with escapes",
       "password='it\\'s' pool_min_conns=1 application_name=a\\ b",
       "password='it\\'s' application_name=a\\ b",
       {defaults, 1, 3600s, 1800s}},
      {"empty string", "", "", {defaults, 0, 3600s, 1800s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::ParseConnSettings(c.input, defaults);
    ASSERT_TRUE(got) << ErrorText(got.error());
    EXPECT_EQ(got->libpq_conninfo, c.libpq);
    EXPECT_EQ(got->options.max_conns, c.want.max_conns);
    EXPECT_EQ(got->options.min_conns, c.want.min_conns);
    EXPECT_EQ(got->options.max_conn_lifetime, c.want.max_conn_lifetime);
    EXPECT_EQ(got->options.max_conn_idle_time, c.want.max_conn_idle_time);
  }
}

TEST(PgConnSettingsTest, ConnectTimeout) {
  struct Case {
    std::string input;
    std::chrono::milliseconds want;
  };
  // Without the option the limit is 10 s. A value of 1 is raised to 2 s, while 0 stays 0 and is
  // not raised or replaced by the default.
  for (const auto& c : std::vector<Case>{{"host=h", 10s},
                                         {"host=h connect_timeout=3", 3s},
                                         {"postgres://h/db?connect_timeout=1", 2s},
                                         {"host=h connect_timeout=0", 0ms}}) {
    SCOPED_TRACE(c.input);
    auto got = internal::ParseConnSettings(c.input, 4);
    ASSERT_TRUE(got) << ErrorText(got.error());
    EXPECT_EQ(got->connect_timeout, c.want);
  }
}

TEST(PgConnSettingsTest, RejectsBadInput) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Both the pool's own parameters and the options left for libpq are checked while parsing, so a
  // mistyped name such as "bogus" is reported before any connection is tried. The whole message is
  // compared, so rewording one means changing it here too. A limit of 10 is refused for its
  // missing unit, unlike the bare 0 accepted above.
  const std::vector<Case> cases = {
      {"postgres://h/db?pool_max_conns=abc", "cannot parse pool_max_conns: \"abc\" is not a whole number"},
      {"postgres://h/db?pool_max_conns=0", "pool_max_conns too small: 0"},
      {"postgres://h/db?pool_min_conns=-1", "pool_min_conns too small: -1"},
      {"postgres://h/db?pool_max_conns=2&pool_min_conns=3", "pool_min_conns (3) is larger than pool_max_conns (2)"},
      {"postgres://h/db?pool_max_conn_lifetime=10",
       "cannot parse pool_max_conn_lifetime: missing unit in duration \"10\""},
      {"pool_max_conn_idle_time=-5m", "cannot parse pool_max_conn_idle_time: negative duration \"-5m\""},
      {"postgres://h/db?pool_max_conns=%zz", "invalid percent-encoding in pool_max_conns"},
      {"postgres://h/db?bogus=1", "invalid URI query parameter: \"bogus\""},
      {"host=h nonsense", "missing \"=\" after \"nonsense\" in connection info string"},
      {"host='unterminated", "unterminated quoted string in connection info string"},
      {"host=h connect_timeout=soon", "invalid integer value \"soon\" for connection option \"connect_timeout\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = internal::ParseConnSettings(c.input, 4);
    ASSERT_FALSE(got);
    EXPECT_EQ(ErrorText(got.error()), c.want);
  }
}

TEST(PgPoolTest, CreateKeepsPoolOptionsAndDoesNotConnect) {
  testing::LoopbackListener silent;
  std::string base = "postgres://u@127.0.0.1:" + std::to_string(silent.Port()) + "/db";

  // Even with pool_min_conns=1 nothing is opened at creation: min_conns does not make Create
  // connect, which the listener confirms at the end.
  auto pool = PgPool::Create(base + "?pool_max_conns=9&pool_min_conns=1");
  ASSERT_TRUE(pool) << ErrorText(pool.error());
  EXPECT_EQ((*pool)->Options().max_conns, 9);
  EXPECT_EQ((*pool)->Options().min_conns, 1);

  auto plain = PgPool::Create(base);
  ASSERT_TRUE(plain);
  // The default bound is twice the usable CPUs but at least 4: one CPU gives 4, eight give 16.
  EXPECT_EQ((*plain)->Options().max_conns, std::max(4, 2 * static_cast<int>(UsableCPUs())));

  // ConnectPostgres puts its own prefix before the parser's message, and here it fails before it
  // gets as far as connecting.
  auto bad = ConnectPostgres(base + "?pool_max_conns=many");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrorText(bad.error()), "failed to create DB: cannot parse pool_max_conns: \"many\" is not a whole number");
  // Neither creating nor the rejected address reached the listener.
  EXPECT_FALSE(silent.HasPending());
}

TEST(PgPoolTest, PingFailsAgainstClosedPort) {
  const int closed = testing::FreeLoopbackPort();
  auto db = ConnectPostgres("postgres://u@127.0.0.1:" + std::to_string(closed) + "/db");
  ASSERT_FALSE(db);
  std::string text = ErrorText(db.error());
  // Only the beginning is compared, because libpq adds a hint of its own after the reason.
  EXPECT_TRUE(text.starts_with("failed to connect to DB: connection to server at \"127.0.0.1\", port " +
                               std::to_string(closed) + " failed: Connection refused"))
      << text;
}

TEST(PgPoolTest, PingGivesUpOnSilentServer) {
  testing::LoopbackListener silent;
  // libpq's own connect_timeout would wait far longer: the ping's deadline
  // is what ends the attempt.
  auto pool = PgPool::Create("postgres://u@127.0.0.1:" + std::to_string(silent.Port()) +
                             "/db?connect_timeout=600&sslmode=disable");
  ASSERT_TRUE(pool);
  Error err = (*pool)->Ping(300ms);
  // The "connect: " prefix tells that time ran out while a connection was being opened. Running
  // out while waiting for a free connection gives the same text without it, as the next test
  // shows.
  EXPECT_EQ(ErrorText(err), "connect: database did not answer within 300ms");
  // The attempt did reach the listener, so the ping waited for an answer and was not simply
  // refused.
  EXPECT_TRUE(silent.HasPending());
}

TEST(PgPoolTest, PingWaitsForFreeConnectionOnlyUntilDeadline) {
  TestDatabase db(false);
  auto pool = PgPool::Create(urlWithParams(db.URL(), "pool_max_conns=1"));
  ASSERT_TRUE(pool);
  // Opens the pool's single connection and shows that it works, so the failure below can only come
  // from the wait for it.
  EXPECT_EQ((*pool)->Ping(5s), nullptr);
  {
    // Holds the only connection until the end of the block; the ping inside has nothing to borrow
    // and may not open a second one.
    auto tx = (*pool)->Begin();
    ASSERT_TRUE(tx);
    EXPECT_EQ(ErrorText((*pool)->Ping(200ms)), "database did not answer within 200ms");
  }
  // The transaction's end gave the connection back.
  EXPECT_EQ((*pool)->Ping(5s), nullptr);
}

// The process id of the server backend identifies a connection: equal ids in two results mean the
// same connection served both. Many of the tests below compare it to see whether a connection was
// kept or replaced.
constexpr Statement kBackend{"probe_backend", "SELECT pg_backend_pid()::text"};
// The server counts runs with a generic plan and runs with a custom plan separately and chooses
// between them itself, so only the sum gives the number of executions.
constexpr Statement kPlans{"probe_plans",
                           "SELECT (generic_plans + custom_plans)::text FROM pg_prepared_statements WHERE name = $1"};

TEST(PgPoolTest, PreparesStatementOncePerConnection) {
  TestDatabase db(false);
  // pg_prepared_statements shows only the statements of the session that asks. With one
  // connection, the query for the plans runs in the same session as the statements it counts.
  auto pool = PgPool::Create(urlWithParams(db.URL(), "pool_max_conns=1"));
  ASSERT_TRUE(pool);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*pool)->Query(kBackend, {}));
  auto plans = (*pool)->QueryRow(kPlans, {Param(std::string("probe_backend"))});
  ASSERT_TRUE(plans) << ErrorText(plans.error());
  // One prepared statement, executed three times.
  EXPECT_EQ(plans->Text(0, 0), "3");

  // A second statement under a name already taken is refused, not run as
  // the first one's text.
  constexpr Statement kImpostor{"probe_backend", "SELECT 'other'"};
  auto impostor = (*pool)->Query(kImpostor, {});
  ASSERT_FALSE(impostor);
  EXPECT_EQ(ErrorText(impostor.error()), "statement name \"probe_backend\" is already used for another statement");
  // The refusal leaves the name with its first text, and the connection stays usable.
  EXPECT_TRUE((*pool)->Query(kBackend, {}));
}

TEST(PgPoolTest, RespectsBoundUnderConcurrency) {
  TestDatabase db(false);
  // pg_stat_activity covers the whole server. An application name built from the database's own
  // name limits the count to this pool's connections.
  const std::string app = "bound_" + db.Name();
  auto pool = PgPool::Create(urlWithParams(db.URL(), "pool_max_conns=3&application_name=" + app));
  ASSERT_TRUE(pool);
  // The short sleep keeps each statement running long enough for calls to overlap and fill the
  // pool. As a table in FROM it yields a single row, so it does not change the count.
  constexpr Statement kCount{"count_conns",
                             "SELECT count(*)::text FROM pg_stat_activity, pg_sleep(0.02) WHERE application_name = $1"};
  std::atomic<int> failures{0};
  std::atomic<int> max_seen{0};
  std::vector<std::thread> threads;
  // Twelve threads with three calls each compete for three connections, so most calls have to
  // wait; a wait that failed instead of being served shows up in failures.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto rows = (*pool)->QueryRow(kCount, {Param(app)});
        if (!rows) {
          ++failures;
          continue;
        }
        int n = std::stoi(std::string(rows->Text(0, 0)));
        int prev = max_seen.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into prev:
        // with n = 2 and prev = 1, if another thread has just stored 3, prev becomes 3 and the
        // loop ends without lowering it.
        while (n > prev && !max_seen.compare_exchange_weak(prev, n)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The asking connection counts itself, so anything below 1 would mean that the name filter
  // matched nothing and the upper bound proved nothing.
  EXPECT_GE(max_seen.load(), 1);
  EXPECT_LE(max_seen.load(), 3);
  EXPECT_EQ(db.Scalar("SELECT count(*) <= 3 FROM pg_stat_activity WHERE application_name = '" + app + "'"), "t");
}

// Ends a backend from another connection and waits until it is gone.
void terminate(const TestDatabase& db, const std::string& pid) {
  // The second argument is a timeout in milliseconds: the server waits up to 10 s for the backend
  // to exit and returns true only if it did. Without it the call would return once the signal was
  // sent, and the next statement might still reach the old backend.
  EXPECT_EQ(db.Scalar("SELECT pg_terminate_backend(" + pid + ", 10000)"), "t");
}

TEST(PgPoolTest, ReplacesConnectionTheServerClosed) {
  TestDatabase db(false);
  auto pool = PgPool::Create(urlWithParams(db.URL(), "pool_max_conns=1"));
  ASSERT_TRUE(pool);
  auto first = (*pool)->QueryRow(kBackend, {});
  ASSERT_TRUE(first);
  std::string pid(first->Text(0, 0));
  terminate(db, pid);

  // The next statement runs on a new connection, prepared there afresh.
  auto second = (*pool)->QueryRow(kBackend, {});
  // The caller sees no error from the lost connection. With a bound of one, the dead connection
  // must also give up its place before the new one can be opened.
  ASSERT_TRUE(second) << ErrorText(second.error());
  EXPECT_NE(second->Text(0, 0), pid);
  EXPECT_EQ((*pool)->ExecSimple("SELECT 1"), nullptr);
  EXPECT_EQ((*pool)->Ping(5s), nullptr);
}

// A server that has turned read-only (a demoted primary) would refuse every
// write on the connections already open to it: such a connection is retired
// at the first refusal, while other failures keep theirs.
TEST(PgPoolTest, RetiresConnectionToReadOnlyServer) {
  TestDatabase db(false);
  db.Exec("CREATE TABLE notes (body text)");
  auto pool = PgPool::Create(urlWithParams(db.URL(), "pool_max_conns=1"));
  ASSERT_TRUE(pool);
  constexpr Statement kInsert{"insert_note", "INSERT INTO notes VALUES ($1)"};
  auto first = (*pool)->QueryRow(kBackend, {});
  ASSERT_TRUE(first);
  const std::string pid(first->Text(0, 0));

  // A failure of the statement itself leaves the connection in use.
  ASSERT_FALSE((*pool)->ExecSimple("SELECT missing_column FROM notes") == nullptr);
  auto same = (*pool)->QueryRow(kBackend, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Text(0, 0), pid);

  // SET lasts for the session, so it stays on the pool's one connection after the call, while the
  // server itself remains writable. That imitates a demoted primary for this connection only: a
  // new connection starts without the setting.
  ASSERT_EQ((*pool)->ExecSimple("SET default_transaction_read_only = on"), nullptr);
  auto refused = (*pool)->Query(kInsert, {std::string("x")});
  ASSERT_FALSE(refused);
  // 25006 is the SQLSTATE for a write in a read-only transaction. The refused call still returns
  // its error to the caller; only later calls profit from the retired connection.
  EXPECT_EQ(SQLState(refused.error()), "25006");

  auto next = (*pool)->Query(kInsert, {std::string("y")});
  ASSERT_TRUE(next) << ErrorText(next.error());
  auto after = (*pool)->QueryRow(kBackend, {});
  ASSERT_TRUE(after);
  EXPECT_NE(after->Text(0, 0), pid);
  // Only the second insert arrived. Had the refused one been repeated on the new connection, the
  // result would hold "x" as well.
  EXPECT_EQ(db.Scalar("SELECT string_agg(body, ',') FROM notes"), "y");
}

TEST(PgPoolTest, TransactionOnLostConnectionFailsAndPoolHeals) {
  TestDatabase db(false);
  auto pool = PgPool::Create(urlWithParams(db.URL(), "pool_max_conns=1"));
  ASSERT_TRUE(pool);
  std::string pid;
  {
    auto tx = (*pool)->Begin();
    ASSERT_TRUE(tx);
    auto rows = tx->QueryRow(kBackend, {});
    ASSERT_TRUE(rows);
    pid = std::string(rows->Text(0, 0));
    terminate(db, pid);
    // Inside a transaction nothing is retried: its work is gone.
    auto lost = tx->QueryRow(kBackend, {});
    ASSERT_FALSE(lost);
    // 57P01 is the state the server sends when an administrator ends the backend, so the caller
    // learns the real cause and not just that the connection is gone.
    EXPECT_EQ(SQLState(lost.error()), "57P01");
    // Commit has to report failure too, or a caller that ignored the earlier error would take the
    // work as saved.
    EXPECT_FALSE(tx->Commit() == nullptr);
  }
  // Runs after the block because the transaction holds the pool's only connection until it is
  // destroyed.
  auto after = (*pool)->QueryRow(kBackend, {});
  ASSERT_TRUE(after) << ErrorText(after.error());
  EXPECT_NE(after->Text(0, 0), pid);
}

TEST(PgPoolTest, RetiresConnectionsByLifetimeAndIdleTime) {
  TestDatabase db(false);
  struct Case {
    std::string name;
    std::string params;
    bool replaced;
  };
  // The limits of 1 s are shorter than the pause below, the default ones far longer. The third
  // case differs from the second only in pool_min_conns=1: the idle limit does not reduce the pool
  // below that number, so the connection survives.
  const std::vector<Case> cases = {
      {"past its lifetime", "pool_max_conns=1&pool_max_conn_lifetime=1s", true},
      {"idle too long", "pool_max_conns=1&pool_max_conn_idle_time=1s", true},
      {"idle too long but within min_conns", "pool_max_conns=1&pool_min_conns=1&pool_max_conn_idle_time=1s", false},
      {"within the defaults", "pool_max_conns=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = PgPool::Create(urlWithParams(db.URL(), c.params));
    ASSERT_TRUE(pool);
    auto before = (*pool)->QueryRow(kBackend, {});
    ASSERT_TRUE(before);
    // Slightly more than the 1 s limits, so that they have surely passed at the next call.
    // Shortening it to 1 s or less would make the first two cases unreliable.
    std::this_thread::sleep_for(1100ms);
    auto after = (*pool)->QueryRow(kBackend, {});
    ASSERT_TRUE(after) << ErrorText(after.error());
    EXPECT_EQ(before->Text(0, 0) != after->Text(0, 0), c.replaced);
  }
}

// Each I/O thread keeps to connections of its own, also when another
// thread's connection sits idle, as long as the bound leaves room.
TEST(PgPoolTest, ConnectionsStayWithTheirThread) {
  TestDatabase db(false);
  auto pool = PgPool::Create(urlWithParams(db.URL(), "pool_max_conns=4"));
  ASSERT_TRUE(pool);
  // Run hands the call to that thread and returns its result, so the calls take turns and do not
  // overlap. Whenever one thread asks, the other's connection is idle and could have been lent.
  IOThread threads[2];
  std::map<std::string, std::set<int>> users;  // backend to the threads that used it
  for (int round = 0; round < 5; ++round) {
    for (int t = 0; t < 2; ++t) {
      auto pid = threads[t].Run([&] { return (*pool)->QueryRow(kBackend, {}); });
      ASSERT_TRUE(pid) << ErrorText(pid.error());
      users[std::string(pid->Text(0, 0))].insert(t);
    }
  }
  // Sharing one idle connection would give 1 here, and a new connection for each call would give
  // 10.
  EXPECT_EQ(users.size(), 2u);
  for (const auto& [backend, by] : users) EXPECT_EQ(by.size(), 1u) << backend;
  EXPECT_EQ((*pool)->Stats().open, 2);
}

// A connection that the server ends while it sits idle on its thread is
// replaced at its next use there: used moments ago, it is lent without a
// look and its statement goes again on a fresh connection; after a longer
// rest its socket is looked at first.
TEST(PgPoolTest, ConnectionEndedWhileIdleOnItsThreadIsReplaced) {
  TestDatabase db(false);
  auto pool = PgPool::Create(urlWithParams(db.URL(), "pool_max_conns=1"));
  ASSERT_TRUE(pool);
  IOThread thread;
  // The two pauses exercise the two ways of noticing the loss: no pause takes the path that
  // repeats the statement, and 1100ms takes the one that looks at the socket first. The second
  // round starts on the replacement left by the first.
  for (auto pause : {0ms, 1100ms}) {
    SCOPED_TRACE(pause.count());
    auto first = thread.Run([&] { return (*pool)->QueryRow(kBackend, {}); });
    ASSERT_TRUE(first) << ErrorText(first.error());
    const std::string pid(first->Text(0, 0));
    // Called from the test's own thread, so the I/O thread does nothing with its connection
    // between the two statements.
    terminate(db, pid);
    std::this_thread::sleep_for(pause);
    auto second = thread.Run([&] { return (*pool)->QueryRow(kBackend, {}); });
    ASSERT_TRUE(second) << ErrorText(second.error());
    EXPECT_NE(second->Text(0, 0), pid);
  }
}

}  // namespace
}  // namespace latchkey::db
