#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "services/ratelimiter.h"
#include "support/sockets.h"
#include "support/stores.h"

namespace latchkey::services {
namespace {

using namespace std::chrono_literals;

class RateLimiterTest : public ::testing::Test {
 protected:
  long long Integer(const std::vector<std::string>& command) {
    auto r = redis_.Client()->Do(command);
    EXPECT_TRUE(r.has_value()) << ErrorText(r.error());
    return r ? r->integer : -100;
  }

  testing::TestRedis redis_;
  std::shared_ptr<RateLimiter> limiter_ = NewRateLimiter(redis_.Client());
};

TEST_F(RateLimiterTest, CountingLimitWithABlockAllowsMaxThenBlocks) {
  const std::string key = "login:203.0.113.7";
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    RateDecision d = limiter_->Allow(key, LoginRateLimit);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.remaining, 10 - i);
  }
  EXPECT_EQ(Integer({"EXISTS", "rl_block:" + key}), 0);

  RateDecision eleventh = limiter_->Allow(key, LoginRateLimit);
  EXPECT_FALSE(eleventh.allowed);
  EXPECT_EQ(eleventh.remaining, 0);
  EXPECT_EQ(eleventh.retry_after, 900s);
  auto block = redis_.Client()->Get("rl_block:" + key);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->value_or("<nil>"), "1");
  const long long block_ttl = Integer({"TTL", "rl_block:" + key});
  EXPECT_GT(block_ttl, 890);
  EXPECT_LE(block_ttl, 900);
  const long long count_ttl = Integer({"TTL", "rl_count:" + key});
  EXPECT_GT(count_ttl, 890);
  EXPECT_LE(count_ttl, 900);

  // While blocked, requests are refused without being counted.
  RateDecision twelfth = limiter_->Allow(key, LoginRateLimit);
  EXPECT_FALSE(twelfth.allowed);
  EXPECT_EQ(twelfth.remaining, 0);
  EXPECT_GT(twelfth.retry_after, 890s);
  EXPECT_LE(twelfth.retry_after, 900s);
  auto count = redis_.Client()->Get("rl_count:" + key);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->value_or("<nil>"), "11");
}

TEST_F(RateLimiterTest, RegistrationHasNoBlock) {
  const std::string key = "register:203.0.113.7";
  for (int i = 1; i <= 5; ++i) {
    RateDecision d = limiter_->Allow(key, RegisterRateLimit);
    EXPECT_TRUE(d.allowed) << "request " << i;
    EXPECT_EQ(d.remaining, 5 - i) << "request " << i;
  }
  for (int i = 6; i <= 7; ++i) {
    RateDecision d = limiter_->Allow(key, RegisterRateLimit);
    EXPECT_FALSE(d.allowed) << "request " << i;
    EXPECT_EQ(d.remaining, 0) << "request " << i;
  }
  EXPECT_EQ(Integer({"EXISTS", "rl_block:" + key}), 0);
  // Refused requests still count and renew the counter's hour.
  auto count = redis_.Client()->Get("rl_count:" + key);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->value_or("<nil>"), "7");
  const long long ttl = Integer({"TTL", "rl_count:" + key});
  EXPECT_GT(ttl, 3590);
  EXPECT_LE(ttl, 3600);
}

TEST_F(RateLimiterTest, KeysAreCountedSeparately) {
  for (int i = 0; i < 3; ++i) (void)limiter_->Allow("login:198.51.100.1", LoginRateLimit);
  struct Case {
    std::string name;
    std::string key;
    RateLimitConfig config;
    int want_remaining;
  };
  const Case cases[] = {
      {"same address, fourth sign-in", "login:198.51.100.1", LoginRateLimit, 6},
      {"another address", "login:198.51.100.2", LoginRateLimit, 9},
      {"same address, registration", "register:198.51.100.1", RegisterRateLimit, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateDecision d = limiter_->Allow(c.key, c.config);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.remaining, c.want_remaining);
  }
}

TEST_F(RateLimiterTest, ExistingBlockRefusesWithoutCounting) {
  ASSERT_EQ(redis_.Client()->Set("rl_block:login:192.0.2.9", "1", 60s), nullptr);
  RateDecision d = limiter_->Allow("login:192.0.2.9", LoginRateLimit);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.remaining, 0);
  EXPECT_EQ(Integer({"EXISTS", "rl_count:login:192.0.2.9"}), 0);
}

TEST_F(RateLimiterTest, CounterOfWrongTypeLetsThrough) {
  // An INCR or GET that Redis refuses is a failed pipeline: let the request through.
  ASSERT_TRUE(redis_.Client()->Do({"SADD", "rl_count:login:192.0.2.10", "x"}).has_value());
  for (const RateDecision& d : {limiter_->Allow("login:192.0.2.10", LoginRateLimit),
                                limiter_->CheckFailures({"login:192.0.2.10"}, LoginRateLimit)}) {
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.remaining, 0);
  }
}

TEST_F(RateLimiterTest, FailuresCountInAWindowThatDoesNotMoveUnderEveryKey) {
  const std::vector<std::string> keys{"login:192.0.2.20", "login_account:0123"};
  RateDecision fresh = limiter_->CheckFailures(keys, LoginRateLimit);
  EXPECT_TRUE(fresh.allowed);
  EXPECT_EQ(fresh.remaining, 10);

  limiter_->CountFailure(keys, LoginRateLimit);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_NEAR(Integer({"TTL", "rl_count:" + key}), 900, 10);
  }
  // A later failure leaves the window where the first one put it.
  ASSERT_EQ(Integer({"EXPIRE", "rl_count:login:192.0.2.20", "100"}), 1);
  limiter_->CountFailure(keys, LoginRateLimit);
  EXPECT_LE(Integer({"TTL", "rl_count:login:192.0.2.20"}), 100);
  EXPECT_GT(Integer({"TTL", "rl_count:login_account:0123"}), 890);
  EXPECT_EQ(limiter_->CheckFailures(keys, LoginRateLimit).remaining, 8);
  // Checking counts nothing.
  EXPECT_EQ(redis_.Client()->Get("rl_count:login_account:0123").value_or(std::nullopt), "2");

  for (int i = 3; i <= 9; ++i) limiter_->CountFailure(keys, LoginRateLimit);
  EXPECT_EQ(Integer({"EXISTS", "rl_block:login:192.0.2.20"}), 0);
  RateDecision last_try = limiter_->CheckFailures(keys, LoginRateLimit);
  EXPECT_TRUE(last_try.allowed);
  EXPECT_EQ(last_try.remaining, 1);

  // The tenth failure blocks both keys for 15 minutes.
  limiter_->CountFailure(keys, LoginRateLimit);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(redis_.Client()->Get("rl_count:" + key).value_or(std::nullopt), "10");
    EXPECT_NEAR(Integer({"TTL", "rl_block:" + key}), 900, 10);
  }
  RateDecision refused = limiter_->CheckFailures(keys, LoginRateLimit);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.remaining, 0);
  EXPECT_GT(refused.retry_after, 890s);
  EXPECT_LE(refused.retry_after, 900s);

  // A failure that raced past the check does not lengthen a block.
  ASSERT_EQ(Integer({"EXPIRE", "rl_block:login_account:0123", "40"}), 1);
  limiter_->CountFailure(keys, LoginRateLimit);
  EXPECT_LE(Integer({"TTL", "rl_block:login_account:0123"}), 40);
  EXPECT_EQ(redis_.Client()->Get("rl_count:login_account:0123").value_or(std::nullopt), "11");
}

TEST_F(RateLimiterTest, AFullCounterRefusesWithoutItsBlockAndACounterWithoutExpiryGetsOne) {
  // The block's SET failed: the full counter still refuses while it lives.
  ASSERT_EQ(redis_.Client()->Set("rl_count:login:192.0.2.30", "10", 120s), nullptr);
  RateDecision d = limiter_->CheckFailures({"login:192.0.2.30"}, LoginRateLimit);
  EXPECT_FALSE(d.allowed);
  EXPECT_GT(d.retry_after, 110s);
  EXPECT_LE(d.retry_after, 120s);

  // A counter left without expiry must not refuse for ever.
  ASSERT_TRUE(redis_.Client()->Do({"SET", "rl_count:login:192.0.2.31", "3"}).has_value());
  limiter_->CountFailure({"login:192.0.2.31"}, LoginRateLimit);
  EXPECT_NEAR(Integer({"TTL", "rl_count:login:192.0.2.31"}), 900, 10);
  EXPECT_EQ(redis_.Client()->Get("rl_count:login:192.0.2.31").value_or(std::nullopt), "4");
}

TEST(RateLimiterDownTest, UnreachableRedisLetsThrough) {
  auto options = db::ParseRedisURL("redis://127.0.0.1:" + std::to_string(latchkey::testing::FreeLoopbackPort()));
  ASSERT_TRUE(options.has_value());
  auto limiter = NewRateLimiter(std::make_shared<db::RedisClient>(*options));
  for (const auto& config : {LoginRateLimit, RegisterRateLimit}) {
    for (int i = 0; i < 12; ++i) {
      RateDecision d = limiter->Allow("login:203.0.113.7", config);
      EXPECT_TRUE(d.allowed);
      EXPECT_EQ(d.remaining, 0);
    }
  }
  for (int i = 0; i < 12; ++i) {
    limiter->CountFailure({"login:203.0.113.7"}, LoginRateLimit);
    RateDecision d = limiter->CheckFailures({"login:203.0.113.7"}, LoginRateLimit);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.remaining, 0);
  }
}

}  // namespace
}  // namespace latchkey::services
