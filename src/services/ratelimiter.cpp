#include "services/ratelimiter.h"

#include <algorithm>

namespace latchkey::services {

RateDecision RateLimiter::Allow(const std::string& key, const RateLimitConfig& config) {
  const std::string block_key = "rl_block:" + key;
  const std::string count_key = "rl_count:" + key;
  // Redis trouble must never lock people out: every failure lets the request
  // through, with nothing left to spend.
  constexpr RateDecision kLetThrough{true, 0};

  if (config.BlockFor.count() > 0) {
    auto blocked = redis_->Exists(block_key);
    if (!blocked) return kLetThrough;
    if (*blocked) return {false, 0};
  }

  // One round trip; every counted request renews the counter's life.
  auto replies = redis_->Pipeline({
      {"INCR", count_key},
      {"EXPIRE", count_key, std::to_string(config.Window.count())},
  });
  if (!replies || replies->size() != 2) return kLetThrough;
  for (const auto& r : *replies) {
    if (r.type == db::RedisReply::Type::kError) return kLetThrough;
  }
  const auto& incr = replies->front();
  if (incr.type != db::RedisReply::Type::kInteger) return kLetThrough;
  const long long count = incr.integer;

  if (count <= config.Max) return {true, static_cast<int>(std::max<long long>(0, config.Max - count))};

  if (config.BlockFor.count() > 0) {
    // Without the block the counter still refuses while it lives.
    (void)redis_->Set(block_key, "1", config.BlockFor);
  }
  return {false, 0};
}

std::shared_ptr<RateLimiter> NewRateLimiter(std::shared_ptr<db::RedisClient> redis, int ipv6_prefix) {
  return std::make_shared<RateLimiter>(std::move(redis), ipv6_prefix);
}

}  // namespace latchkey::services
