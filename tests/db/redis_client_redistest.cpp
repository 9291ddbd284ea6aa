/*
 * Runs the Redis client against a live server and, for the failure cases, against loopback ports
 * that refuse, stay silent or give scripted answers. The fixture tests write through one client
 * and read back, often with a second client of a chosen pool size beside it, so that pooling and
 * database selection show in the results. Concurrency is tried in two ways: plain threads that
 * compete for a few connections, and coroutines of one I/O thread whose commands travel together
 * on one connection and rely on replies coming back in order. Time limits come from a Ping
 * argument, the client's options or a DeadlineScope around the call, and running out of time while
 * waiting for a reply gives the same read timeout text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/redis.h"
#include "support/io_thread.h"
#include "support/sockets.h"
#include "support/stores.h"
#include "util/deadline.h"

namespace latchkey::db {
namespace {

using namespace std::chrono_literals;
using Type = RedisReply::Type;

// Building the client does not report connection trouble: for a port that refuses, the dial error
// appears only with the first command.
std::shared_ptr<RedisClient> clientFor(const std::string& url) {
  auto options = ParseRedisURL(url);
  EXPECT_TRUE(options.has_value()) << url;
  return std::make_shared<RedisClient>(*options);
}

// The text of a GET result: the value, "<nil>" or "<error: ...>".
std::string valueOf(const Result<std::optional<std::string>>& r) {
  if (!r) return "<error: " + ErrorText(r.error()) + ">";
  return r->value_or("<nil>");
}

// The order of the members matters: client_ is made from redis_, so redis_ has to be declared
// first. It is also destroyed last, after the fixture has let go of its client.
class RedisClientTest : public ::testing::Test {
 protected:
  testing::TestRedis redis_;
  std::shared_ptr<RedisClient> client_ = redis_.Client();
};

TEST_F(RedisClientTest, StringCommands) {
  // The literal has five characters, and the length 6 takes in its terminating NUL too. The value
  // thus holds a line break, a NUL in the middle and a NUL at the end, and only a client that goes
  // by length returns all six bytes.
  ASSERT_EQ(client_->Set("k", std::string("v\r\n\0x", 6), 0ms), nullptr);  // bytes that a text protocol would trip on
  EXPECT_EQ(valueOf(client_->Get("k")), std::string("v\r\n\0x", 6));
  EXPECT_EQ(valueOf(client_->Get("nope")), "<nil>");

  EXPECT_EQ(client_->Exists("k"), true);
  EXPECT_EQ(client_->Exists("nope"), false);
  // Del counts the keys that were really removed, so k counts and nope does not.
  EXPECT_EQ(client_->Del({"k", "nope"}), 1);
  EXPECT_EQ(client_->Exists("k"), false);
  // Redis rejects a DEL without keys, so a result of 0 means that the empty list is handled
  // without such an error.
  EXPECT_EQ(client_->Del({}), 0);
}

TEST_F(RedisClientTest, SetExpiry) {
  struct Case {
    std::string name;
    std::chrono::milliseconds ttl;
    long long want_pttl_min, want_pttl_max;  // -1: no expiry
  };
  // All cases write the same key, and the one without expiry comes last on purpose of its check: a
  // plain SET drops the expiry left by the 1500ms case, and PTTL then answers -1. The lower bounds
  // leave room for time passing between SET and PTTL, one second in the first case.
  const Case cases[] = {
      {"whole seconds use EX", 600s, 599'000, 600'000},
      {"milliseconds use PX", 1500ms, 1, 1500},
      {"zero keeps the key without expiry", 0ms, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(client_->Set("ttl", "x", c.ttl), nullptr);
    auto pttl = client_->Do({"PTTL", "ttl"});
    ASSERT_TRUE(pttl.has_value());
    EXPECT_GE(pttl->integer, c.want_pttl_min);
    EXPECT_LE(pttl->integer, c.want_pttl_max);
  }
}

TEST_F(RedisClientTest, Sets) {
  ASSERT_EQ(client_->SAdd("s", "a"), nullptr);
  ASSERT_EQ(client_->SAdd("s", "b"), nullptr);
  ASSERT_EQ(client_->SAdd("s", "a"), nullptr);
  auto members = client_->SMembers("s");
  ASSERT_TRUE(members.has_value());
  // Redis returns set members in no fixed order, so they are sorted before the comparison. The
  // second "a" must not appear twice.
  std::sort(members->begin(), members->end());
  EXPECT_EQ(*members, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(client_->SMembers("empty"), std::vector<std::string>{});
}

TEST_F(RedisClientTest, DoReturnsErrorRepliesAsErrors) {
  ASSERT_EQ(client_->Set("str", "x", 0ms), nullptr);
  auto r = client_->Do({"INCR", "str"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorText(r.error()), "ERR value is not an integer or out of range");

  auto wrong_type = client_->SMembers("str");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(ErrorText(wrong_type.error()), "WRONGTYPE Operation against a key holding the wrong kind of value");

  auto empty = client_->Do({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(ErrorText(empty.error()), "redis: empty command");

  // The connection that carried the error replies is still in order.
  EXPECT_EQ(valueOf(client_->Get("str")), "x");
}

TEST_F(RedisClientTest, ReplyTypes) {
  auto status = client_->Do({"PING"});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->type, Type::kStatus);
  EXPECT_EQ(status->str, "PONG");

  ASSERT_TRUE(client_->Do({"RPUSH", "list", "1", "two"}).has_value());
  auto arr = client_->Do({"LRANGE", "list", "0", "-1"});
  ASSERT_TRUE(arr.has_value());
  ASSERT_EQ(arr->type, Type::kArray);
  ASSERT_EQ(arr->elements.size(), 2u);
  EXPECT_EQ(arr->elements[0].type, Type::kString);
  EXPECT_EQ(arr->elements[0].str, "1");
  EXPECT_EQ(arr->elements[1].str, "two");

  auto nil = client_->Do({"LPOP", "nolist"});
  ASSERT_TRUE(nil.has_value());
  EXPECT_EQ(nil->type, Type::kNil);
}

TEST_F(RedisClientTest, PipelineKeepsOrderAndErrorReplies) {
  // Unlike Do, which turns an error reply into a failed result, Pipeline succeeds and leaves the
  // error at its place among the replies. The commands after the faulty HSET still run, so the
  // second INCR gives 2.
  auto replies = client_->Pipeline({
      {"INCR", "n"},
      {"EXPIRE", "n", "900"},
      {"HSET"},  // wrong number of arguments
      {"INCR", "n"},
      {"GET", "absent"},
  });
  ASSERT_TRUE(replies.has_value()) << ErrorText(replies.error());
  ASSERT_EQ(replies->size(), 5u);
  EXPECT_EQ((*replies)[0].type, Type::kInteger);
  EXPECT_EQ((*replies)[0].integer, 1);
  EXPECT_EQ((*replies)[1].integer, 1);
  EXPECT_EQ((*replies)[2].type, Type::kError);
  EXPECT_EQ((*replies)[2].str, "ERR wrong number of arguments for 'hset' command");
  EXPECT_EQ((*replies)[3].integer, 2);
  EXPECT_EQ((*replies)[4].type, Type::kNil);

  auto none = client_->Pipeline({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Commands with few and with many arguments arrive whole, alone and inside
// a pipeline.
TEST_F(RedisClientTest, CommandsArriveWholeWhateverTheirLength) {
  // RPUSH and the key come on top of the items, so these counts make commands of 3, 9, 10, 11 and
  // 32 words.
  for (int count : {1, 7, 8, 9, 30}) {
    SCOPED_TRACE(count);
    const std::string key = "list" + std::to_string(count);
    std::vector<std::string> push{"RPUSH", key};
    for (int i = 0; i < count; ++i) push.push_back("item" + std::to_string(i));
    auto pushed = client_->Do(push);
    ASSERT_TRUE(pushed.has_value()) << ErrorText(pushed.error());
    EXPECT_EQ(pushed->integer, count);

    // The list already holds the items from the single command, and the pipeline appends them
    // again. With a count of 7 the range has 14 elements, and element 7 is item0 once more, which
    // is what i % count expresses.
    auto replies = client_->Pipeline({push, {"LRANGE", key, "0", "-1"}});
    ASSERT_TRUE(replies.has_value()) << ErrorText(replies.error());
    ASSERT_EQ(replies->size(), 2u);
    EXPECT_EQ((*replies)[0].integer, 2 * count);
    const RedisReply& range = (*replies)[1];
    ASSERT_EQ(range.type, Type::kArray);
    ASSERT_EQ(range.elements.size(), static_cast<size_t>(2 * count));
    for (int i = 0; i < 2 * count; ++i) EXPECT_EQ(range.elements[i].str, "item" + std::to_string(i % count));
  }
}

TEST_F(RedisClientTest, EvalLoadsScriptAndReusesIt) {
  // The counter in the second key shows how often the script ran. If the fallback from a missing
  // script to EVAL executed it twice, the first result would be 2 instead of 1.
  const std::string script = "redis.call('SET', KEYS[1], ARGV[1]); return redis.call('INCR', KEYS[2])";
  // An empty script cache forces the first Eval to go the way of a script the server does not
  // know.
  ASSERT_TRUE(client_->Do({"SCRIPT", "FLUSH"}).has_value());
  for (long long want : {1, 2}) {  // first through EVAL after NOSCRIPT, then from the script cache
    auto r = client_->Eval(script, {"a", "counter"}, {"va"});
    ASSERT_TRUE(r.has_value()) << ErrorText(r.error());
    EXPECT_EQ(r->type, Type::kInteger);
    EXPECT_EQ(r->integer, want);
  }
  EXPECT_EQ(valueOf(client_->Get("a")), "va");

  auto failing = client_->Eval("return redis.error_reply('MY failure')", {}, {});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(ErrorText(failing.error()), "MY failure");
}

TEST_F(RedisClientTest, ManyThreadsShareASmallPool) {
  // Sixteen threads compete for three connections, so callers have to wait for one to come free.
  // Waiting must not count as a failure, as the check on failures shows.
  auto options = ParseRedisURL(redis_.URL() + "?pool_size=3");
  ASSERT_TRUE(options.has_value());
  RedisClient client(*options);
  constexpr int kThreads = 16, kPerThread = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "own:" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        auto n = client.Do({"INCR", "shared"});
        if (!n) ++failures;
        // Each thread reads back what it wrote: a reply handed to the wrong
        // caller would show here.
        if (client.Set(own, std::to_string(i), 0ms) != nullptr) ++failures;
        auto got = client.Get(own);
        if (valueOf(got) != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // INCR is atomic on the server, so 16 threads with 200 rounds each must end at exactly 3200; a
  // lost or repeated command would change the sum.
  EXPECT_EQ(valueOf(client.Get("shared")), std::to_string(kThreads * kPerThread));
  // The pool never opened more than its bound: 3 connections of this client
  // plus the one of client_ are all that use this database.
  auto clients = client_->Do({"CLIENT", "LIST"});
  ASSERT_TRUE(clients.has_value());
  // The spaces on both sides keep the match exact: without the last one, db=1 would also count
  // connections to db=10.
  const std::string mark = " db=" + std::to_string(redis_.Database()) + " ";
  int in_db = 0;
  for (size_t pos = clients->str.find(mark); pos != std::string::npos; pos = clients->str.find(mark, pos + 1)) ++in_db;
  EXPECT_LE(in_db, 4);
  EXPECT_GE(in_db, 2);
}

TEST_F(RedisClientTest, ConnectionKilledByServerIsReplaced) {
  // With a pool of one, the connection whose ID is asked for is the same one that the next command
  // would take, so killing it surely hits the pool.
  auto options = ParseRedisURL(redis_.URL() + "?pool_size=1");
  ASSERT_TRUE(options.has_value());
  RedisClient client(*options);
  auto id = client.Do({"CLIENT", "ID"});
  ASSERT_TRUE(id.has_value());
  // Kill exactly that connection: other test processes share this server.
  auto killed = client_->Do({"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  ASSERT_TRUE(killed.has_value()) << ErrorText(killed.error());
  EXPECT_EQ(killed->integer, 1);

  auto again = client.Do({"CLIENT", "ID"});
  ASSERT_TRUE(again.has_value()) << ErrorText(again.error());
  EXPECT_NE(again->integer, id->integer);
  // The replacement keeps the database selection of the URL.
  ASSERT_EQ(client.Set("after_kill", "1", 0ms), nullptr);
  EXPECT_EQ(valueOf(client_->Get("after_kill")), "1");
}

TEST_F(RedisClientTest, PingAnswers) { EXPECT_EQ(client_->Ping(5s), nullptr); }

// Coroutines of one I/O thread share a connection while their commands are
// in flight: each gets exactly its own replies, single commands and
// pipelines alike.
TEST_F(RedisClientTest, CoroutinesOfOneThreadShareAConnection) {
  testing::IOThread thread;
  Result<RedisReply> warm = Fail(NewError("not run"));
  // A first call on its own opens a connection and leaves it in the pool. Its server-side ID is
  // what the 50 callers are compared with.
  thread.RunAll(1, [&](int) { warm = client_->Do({"CLIENT", "ID"}); });
  ASSERT_TRUE(warm.has_value()) << ErrorText(warm.error());

  constexpr int kCallers = 50;
  // Redis connection IDs are positive, so the -1 of a caller whose command failed never matches
  // and lowers the count below.
  std::vector<long long> ids(kCallers, -1);
  thread.RunAll(kCallers, [&](int i) {
    auto id = client_->Do({"CLIENT", "ID"});
    if (id) ids[i] = id->integer;
  });
  // Each came while the others' commands were in flight: one connection,
  // the one the first call left in the pool, carried them all.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), warm->integer), kCallers);

  constexpr int kRounds = 20;
  std::vector<std::string> faults(kCallers);
  thread.RunAll(kCallers, [&](int i) {
    const std::string key = "own:" + std::to_string(i);
    // Only the first fault of a caller is kept, since later ones may merely follow from it. Each
    // caller writes to its own slot of faults.
    auto fault = [&](const std::string& what) {
      if (faults[i].empty()) faults[i] = what;
    };
    for (int round = 0; round < kRounds; ++round) {
      const std::string value = std::to_string(i) + "/" + std::to_string(round);
      if (Error err = client_->Set(key, value, 0ms)) fault("SET: " + ErrorText(err));
      if (auto got = valueOf(client_->Get(key)); got != value) fault("GET " + key + ": " + got);
      // Four replies of different kinds make a shift visible. For caller 12 in round 5 the value
      // is 12/5, so the replies must be 6, the text 12/5, an error and the length 4. The counter
      // has its own key, so the SET of each round does not disturb it.
      auto replies = client_->Pipeline({{"INCR", key + ":n"}, {"GET", key}, {"HSET"}, {"STRLEN", key}});
      if (!replies) {
        fault("pipeline: " + ErrorText(replies.error()));
        continue;
      }
      if (replies->size() != 4 || (*replies)[0].integer != round + 1 || (*replies)[1].str != value ||
          (*replies)[2].type != Type::kError || (*replies)[3].integer != static_cast<long long>(value.size())) {
        fault("pipeline replies out of place in round " + std::to_string(round));
      }
    }
  });
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(faults[i], "") << "caller " << i;
  const auto stats = client_->Stats();
  EXPECT_EQ(stats.open, stats.idle);  // every connection went back
}

// A caller whose time runs out on a shared connection fails by its deadline
// and leaves the others in step: the reply it leaves behind is read and
// dropped, whether it was reading for the queue or waiting behind another.
TEST_F(RedisClientTest, DeadlineOnASharedConnection) {
  testing::IOThread thread;
  for (const char* key : {"k1", "k2"}) ASSERT_EQ(client_->Set(key, std::string("v") + key, 0ms), nullptr);
  // In the first pass caller 0 gives up after 200ms on its blocking command, and callers 1 and 2
  // still get their values once the server is done. In the second pass caller 0 waits for its nil,
  // caller 1 gives up behind it and caller 2 must not receive the reply meant for caller 1.
  for (const bool first_leaves : {true, false}) {
    SCOPED_TRACE(first_leaves ? "the reader leaves" : "a waiter leaves");
    std::string results[3];
    std::chrono::steady_clock::duration waited{};
    const int leaver = first_leaves ? 0 : 1;
    thread.RunAll(3, [&](int i) {
      const bool leaves = i == leaver;
      // The scope sits in an optional so that only the leaving caller has a deadline, and it stays
      // in force until the end of the lambda.
      std::optional<DeadlineScope> scope;
      const auto start = std::chrono::steady_clock::now();
      if (leaves) scope.emplace(start + 200ms);
      if (i == 0) {  // holds the connection for a second on the server
        // Redis answers the commands of one connection in order, so the GETs queued behind this
        // BLPOP get no reply until its second is over.
        auto r = client_->Do({"BLPOP", "absent", "1"});
        results[i] = r ? (r->type == Type::kNil ? "<nil>" : r->str) : "<error: " + ErrorText(r.error()) + ">";
      } else {
        results[i] = valueOf(client_->Get("k" + std::to_string(i)));
      }
      if (leaves) waited = std::chrono::steady_clock::now() - start;
    });
    EXPECT_EQ(results[0], first_leaves ? "<error: read: i/o timeout>" : "<nil>");
    EXPECT_EQ(results[1], first_leaves ? "vk1" : "<error: read: i/o timeout>");
    EXPECT_EQ(results[2], "vk2");
    // The bound lies between the deadline of 200ms and the one second for which BLPOP blocks, so a
    // caller released only by the server's answer would exceed it.
    EXPECT_LT(waited, 900ms);  // not held until the server answered
    // One more command afterwards must get its own value and not a reply that the departed caller
    // left behind.
    thread.RunAll(1, [&](int) { results[0] = valueOf(client_->Get("k1")); });
    EXPECT_EQ(results[0], "vk1");
  }
}

TEST(RedisClientDownTest, RefusedPortFailsWithDialError) {
  const int port = testing::FreeLoopbackPort();
  auto client = clientFor("redis://127.0.0.1:" + std::to_string(port));
  auto r = client->Do({"PING"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorText(r.error()), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  // And again: a failed dial leaves no slot taken.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(client->Exists("k").has_value());

  auto connected = ConnectRedis("redis://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(ErrorText(connected.error()),
            "failed to connect to Redis: dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(RedisClientDownTest, PingGivesUpOnASilentServer) {
  testing::LoopbackListener silent;  // accepts into its backlog, never answers
  auto client = clientFor("redis://127.0.0.1:" + std::to_string(silent.Port()));
  // The kernel completes the TCP handshake for a listening socket, so dialling succeeds and the
  // time runs out while reading. That is why the message says read and not dial.
  Error err = client->Ping(200ms);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ErrorText(err), "read: i/o timeout");
}

TEST(RedisClientDownTest, CommandsInsideARequestEndByItsDeadline) {
  testing::LoopbackListener silent;
  auto options = ParseRedisURL("redis://127.0.0.1:" + std::to_string(silent.Port()));
  ASSERT_TRUE(options);
  // Bounds of the client's own far beyond the request's, so that a failure
  // by the request's deadline can only come from that deadline.
  options->dial_timeout = 60s;
  options->io_timeout = 60s;
  RedisClient client(*options);
  const auto start = std::chrono::steady_clock::now();
  {
    DeadlineScope scope(start + 200ms);
    auto r = client.Get("k");
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorText(r.error()), "read: i/o timeout");
  }
  // The limit of 30s is half of the client's own 60s, loose enough for a slow machine and still
  // out of reach if the request's deadline were ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// Also when the connection is a shared one.
TEST(RedisClientDownTest, ConnectionWithProtocolErrorIsNotReused) {
  for (const bool in_coroutine : {false, true}) {
    SCOPED_TRACE(in_coroutine ? "coroutine" : "plain thread");
    testing::LoopbackListener server;
    // With one slot in the pool, the second PING can only dial anew if the broken connection has
    // given up its place.
    auto client = clientFor("redis://127.0.0.1:" + std::to_string(server.Port()) + "?pool_size=1");
    // The fake server answers in the order of the two calls: first a line with an unknown reply
    // type, then a proper PONG.
    std::thread fake([&] {
      server.AnswerNext("?garbage\r\n");
      server.AnswerNext("+PONG\r\n");
    });
    Result<RedisReply> bad = Fail(NewError("not run")), good = Fail(NewError("not run"));
    auto calls = [&] {
      bad = client->Do({"PING"});
      good = client->Do({"PING"});  // needs a second connection: the first is never asked again
    };
    if (in_coroutine) {
      testing::IOThread thread;
      thread.RunAll(1, [&](int) { calls(); });
    } else {
      calls();
    }
    // The join comes before the assertions because a failing ASSERT returns at once, and
    // destroying a std::thread that is still joinable ends the whole program.
    fake.join();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(ErrorText(bad.error()), "protocol error: Protocol error, got \"?\" as reply type byte");
    ASSERT_TRUE(good.has_value()) << ErrorText(good.error());
    EXPECT_EQ(good->str, "PONG");
  }
}

TEST(ConnectRedisTest, Results) {
  struct Case {
    std::string name;
    std::string url;
    std::string want_prefix;  // empty: success
  };
  // The malformed URL is compared only up to the common prefix, while the wrong scheme is checked
  // with its full reason.
  const Case cases[] = {
      {"test server", testing::TestRedisBaseURL(), ""},
      {"http scheme", "http://127.0.0.1:6379", "invalid Redis URL: unsupported scheme \"http\""},
      {"malformed", "redis://host:port:x", "invalid Redis URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ConnectRedis(c.url);
    if (c.want_prefix.empty()) {
      ASSERT_TRUE(r.has_value()) << ErrorText(r.error());
      ASSERT_NE(r->Client, nullptr);
      EXPECT_EQ(r->Client->Ping(1s), nullptr);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(ErrorText(r.error()).starts_with(c.want_prefix)) << ErrorText(r.error());
    }
  }
}

TEST(ConnectRedisTest, SilentServerGivesUp) {
  testing::LoopbackListener silent;  // takes the connection, never answers the PING
  // ConnectRedis takes no time limit here, so the test also shows that it has a bound of its own
  // and does not wait forever for the PING.
  auto r = ConnectRedis("redis://127.0.0.1:" + std::to_string(silent.Port()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorText(r.error()), "failed to connect to Redis: read: i/o timeout");
}

}  // namespace
}  // namespace latchkey::db
