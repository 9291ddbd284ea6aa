// A Redis-backed rate limiter keyed per client address. Redis failures never
// refuse a request: they let it through with nothing remaining.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "db/redis.h"

namespace latchkey::services {

struct RateLimitConfig {
  int Max = 0;
  std::chrono::seconds Window{0};
  std::chrono::seconds BlockFor{0};
};

inline constexpr RateLimitConfig LoginRateLimit{10, std::chrono::minutes(15), std::chrono::minutes(15)};
inline constexpr RateLimitConfig RegisterRateLimit{5, std::chrono::hours(1), std::chrono::seconds(0)};

struct RateDecision {
  bool allowed = true;
  int remaining = 0;
};

// RATE_LIMIT_IPV6_PREFIX's default: an IPv6 client is counted by its /64,
// the network one subscriber is usually given.
inline constexpr int kDefaultIPv6Prefix = 64;

class RateLimiter {
 public:
  explicit RateLimiter(std::shared_ptr<db::RedisClient> redis, int ipv6_prefix = kDefaultIPv6Prefix)
      : redis_(std::move(redis)), ipv6_prefix_(ipv6_prefix) {}
  RateDecision Allow(const std::string& key, const RateLimitConfig& config);
  // How many leading bits of an IPv6 client address its limit keys keep.
  int IPv6Prefix() const { return ipv6_prefix_; }

 private:
  std::shared_ptr<db::RedisClient> redis_;
  int ipv6_prefix_;
};

std::shared_ptr<RateLimiter> NewRateLimiter(std::shared_ptr<db::RedisClient> redis,
                                            int ipv6_prefix = kDefaultIPv6Prefix);

}  // namespace latchkey::services
