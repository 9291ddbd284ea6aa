#include "services/ratelimiter.h"

#include <algorithm>

#include "services/helpers.h"

namespace latchkey::services {
namespace {

const std::string kBlockPrefix = "rl_block:";
const std::string kCountPrefix = "rl_count:";

// Redis trouble must never lock people out: every failure lets the request
// through, with nothing left to spend.
constexpr RateDecision kLetThrough{true, 0, std::chrono::seconds(0)};

// One failure under each limit key. KEYS are the counter and the block key of
// each limit key in turn; ARGV the window, Max and the block, in seconds. The
// window is set only on a counter without one (its first failure), so it
// does not move; NX keeps a block from being lengthened.
constexpr const char* kCountFailureScript = R"lua(
local window, max, block = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
for i = 1, #KEYS, 2 do
  local n = redis.call('INCR', KEYS[i])
  if redis.call('TTL', KEYS[i]) < 0 then redis.call('EXPIRE', KEYS[i], window) end
  if n >= max and block > 0 then redis.call('SET', KEYS[i + 1], '1', 'EX', block, 'NX') end
end
return 0
)lua";

bool failed(const db::RedisReply& r) { return r.type == db::RedisReply::Type::kError; }

// A TTL reply as a wait: the seconds left, or fallback for a key that has no
// expiry (-1); never below one second.
std::chrono::seconds waitOf(long long ttl, std::chrono::seconds fallback) {
  return std::max(std::chrono::seconds(1), ttl == -1 ? fallback : std::chrono::seconds(ttl));
}

}  // namespace

RateDecision RateLimiter::Allow(const std::string& key, const RateLimitConfig& config) {
  const std::string block_key = kBlockPrefix + key;
  const std::string count_key = kCountPrefix + key;

  if (config.BlockFor.count() > 0) {
    // TTL answers -2 for no block, so the wait comes with the same round trip.
    auto ttl = redis_->Do({"TTL", block_key});
    if (!ttl || ttl->type != db::RedisReply::Type::kInteger) return kLetThrough;
    if (ttl->integer != -2) return {false, 0, waitOf(ttl->integer, config.BlockFor)};
  }

  // One round trip; every counted request renews the counter's life.
  auto replies = redis_->Pipeline({
      {"INCR", count_key},
      {"EXPIRE", count_key, std::to_string(config.Window.count())},
  });
  if (!replies || replies->size() != 2) return kLetThrough;
  if (std::any_of(replies->begin(), replies->end(), failed)) return kLetThrough;
  const auto& incr = replies->front();
  if (incr.type != db::RedisReply::Type::kInteger) return kLetThrough;
  const long long count = incr.integer;

  if (count <= config.Max) return {true, static_cast<int>(std::max<long long>(0, config.Max - count)), {}};

  if (config.BlockFor.count() > 0) {
    // Without the block the counter still refuses while it lives.
    (void)redis_->Set(block_key, "1", config.BlockFor);
    return {false, 0, config.BlockFor};
  }
  return {false, 0, config.Window};
}

RateDecision RateLimiter::CheckFailures(const std::vector<std::string>& keys, const RateLimitConfig& config) {
  std::vector<std::vector<std::string>> commands;
  commands.reserve(keys.size() * 3);
  for (const std::string& key : keys) {
    commands.push_back({"GET", kCountPrefix + key});
    commands.push_back({"TTL", kCountPrefix + key});
    commands.push_back({"TTL", kBlockPrefix + key});
  }
  auto replies = redis_->Pipeline(commands);
  if (!replies || replies->size() != commands.size()) return kLetThrough;
  if (std::any_of(replies->begin(), replies->end(), failed)) return kLetThrough;

  long long most = 0;
  std::chrono::seconds wait{0};
  for (size_t i = 0; i < replies->size(); i += 3) {
    const db::RedisReply& count = (*replies)[i];
    const db::RedisReply& count_ttl = (*replies)[i + 1];
    const db::RedisReply& block_ttl = (*replies)[i + 2];
    long long failures = 0;
    if (count.type == db::RedisReply::Type::kString) {
      try {
        failures = std::stoll(count.str);
      } catch (const std::exception&) {
        return kLetThrough;
      }
    }
    most = std::max(most, failures);
    if (block_ttl.integer != -2) wait = std::max(wait, waitOf(block_ttl.integer, config.BlockFor));
    // A failed block still leaves the full counter refusing while it lives.
    if (failures >= config.Max) wait = std::max(wait, waitOf(count_ttl.integer, config.Window));
  }
  if (wait.count() > 0) return {false, 0, wait};
  return {true, static_cast<int>(std::max<long long>(0, config.Max - most)), {}};
}

void RateLimiter::CountFailure(const std::vector<std::string>& keys, const RateLimitConfig& config) {
  std::vector<std::string> redis_keys;
  redis_keys.reserve(keys.size() * 2);
  for (const std::string& key : keys) {
    redis_keys.push_back(kCountPrefix + key);
    redis_keys.push_back(kBlockPrefix + key);
  }
  // A failure that is not counted only spares the guesser one try.
  (void)redis_->Eval(
      kCountFailureScript, redis_keys,
      {std::to_string(config.Window.count()), std::to_string(config.Max), std::to_string(config.BlockFor.count())});
}

std::shared_ptr<RateLimiter> NewRateLimiter(std::shared_ptr<db::RedisClient> redis, int ipv6_prefix) {
  return std::make_shared<RateLimiter>(std::move(redis), ipv6_prefix);
}

std::string LoginAccountKey(std::string_view email) {
  // Addresses are compared without case, so all spellings share one count.
  std::string folded(email);
  for (char& ch : folded) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return "login_account:" + sha256Hex(folded);
}

}  // namespace latchkey::services
