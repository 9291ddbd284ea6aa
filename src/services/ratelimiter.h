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

class RateLimiter {
 public:
  explicit RateLimiter(std::shared_ptr<db::RedisClient> redis) : redis_(std::move(redis)) {}
  RateDecision Allow(const std::string& key, const RateLimitConfig& config);

 private:
  std::shared_ptr<db::RedisClient> redis_;
};

std::shared_ptr<RateLimiter> NewRateLimiter(std::shared_ptr<db::RedisClient> redis);

}  // namespace latchkey::services
