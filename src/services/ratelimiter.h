// Redis-backed rate limits. Allow counts every request of a key; the sign-in
// limit (CheckFailures, CountFailure) counts only failed sign-ins, under the
// client address and the account at once. Redis failures never refuse a
// request: they let it through with nothing remaining.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/redis.h"

namespace latchkey::services {

struct RateLimitConfig {
  int Max = 0;
  std::chrono::seconds Window{0};
  std::chrono::seconds BlockFor{0};
};

inline constexpr RateLimitConfig LoginRateLimit{10, std::chrono::minutes(15), std::chrono::minutes(15)};
inline constexpr RateLimitConfig RegisterRateLimit{5, std::chrono::hours(1), std::chrono::seconds(0)};
// Password-reset requests, per client address and per address asked for;
// verification mails asked again, per account.
inline constexpr RateLimitConfig PasswordResetRateLimit{5, std::chrono::hours(1), std::chrono::seconds(0)};
inline constexpr RateLimitConfig VerifyResendRateLimit{5, std::chrono::hours(1), std::chrono::seconds(0)};
// Wrong user codes and failed sign-ins on the device page, per address (and
// per account for sign-ins).
inline constexpr RateLimitConfig DeviceRateLimit{10, std::chrono::minutes(15), std::chrono::minutes(15)};
// Clients registering themselves, per address.
inline constexpr RateLimitConfig ClientRegistrationRateLimit{10, std::chrono::hours(1), std::chrono::seconds(0)};

struct RateDecision {
  bool allowed = true;
  int remaining = 0;
  // For a refusal: how long until the key is allowed again (at least 1 s).
  std::chrono::seconds retry_after{0};
};

// RATE_LIMIT_IPV6_PREFIX's default: an IPv6 client is counted by its /64,
// the network one subscriber is usually given.
inline constexpr int kDefaultIPv6Prefix = 64;

class RateLimiter {
 public:
  explicit RateLimiter(std::shared_ptr<db::RedisClient> redis, int ipv6_prefix = kDefaultIPv6Prefix)
      : redis_(std::move(redis)), ipv6_prefix_(ipv6_prefix) {}
  // Counts the request; the counter's life is renewed by every counted one.
  RateDecision Allow(const std::string& key, const RateLimitConfig& config);
  // How many leading bits of an IPv6 client address its limit keys keep.
  int IPv6Prefix() const { return ipv6_prefix_; }

  // Whether a sign-in may be tried: refused while any of the keys is blocked,
  // or has Max failures in its window. Counts nothing; remaining is what the
  // key with the most failures has left.
  RateDecision CheckFailures(const std::vector<std::string>& keys, const RateLimitConfig& config);
  // Counts one failure under each key, atomically. A key's window starts with
  // its first failure and does not move; the failure that reaches Max blocks
  // the key for BlockFor.
  void CountFailure(const std::vector<std::string>& keys, const RateLimitConfig& config);

 private:
  std::shared_ptr<db::RedisClient> redis_;
  int ipv6_prefix_;
};

// The sign-in limit's key of an account: "login_account:" and the SHA-256
// digest of the e-mail in lower case, so that no address is kept in the
// clear and every spelling of it shares one count.
std::string LoginAccountKey(std::string_view email);

std::shared_ptr<RateLimiter> NewRateLimiter(std::shared_ptr<db::RedisClient> redis,
                                            int ipv6_prefix = kDefaultIPv6Prefix);

}  // namespace latchkey::services
