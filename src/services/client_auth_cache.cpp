#include "services/client_auth_cache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace latchkey::services {
namespace {

// Independent locks, so that concurrent checks of different clients do not
// queue behind one another.
constexpr std::size_t kShards = 16;

// Longer lifetimes are taken as this one, so that an expiry can always be
// computed on the clock.
constexpr std::chrono::hours kLongestTTL{24 * 365 * 100};

struct KeyHash {
  std::size_t operator()(const ClientAuthCache::Key& k) const {
    std::size_t h = 0;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// Each part is preceded by its length, so that no two different triples give
// the same input.
void appendPart(std::string& out, std::string_view part) {
  std::uint64_t n = part.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(part);
}

}  // namespace

struct ClientAuthCache::Shard {
  mutable std::mutex mu;
  std::unordered_map<Key, Clock::time_point, KeyHash> expiries;
};

ClientAuthCache::ClientAuthCache(std::chrono::nanoseconds ttl, std::size_t capacity,
                                 std::function<Clock::time_point()> now)
    : ttl_(std::min<std::chrono::nanoseconds>(ttl, kLongestTTL)),
      shardCapacity_(std::max<std::size_t>(1, (capacity + kShards - 1) / kShards)),
      now_(std::move(now)),
      shards_(std::make_unique<Shard[]>(kShards)) {
  enabled_ = ttl_.count() > 0 && capacity > 0 && RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) == 1;
}

ClientAuthCache::~ClientAuthCache() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

bool ClientAuthCache::Enabled() const { return enabled_; }

ClientAuthCache::Key ClientAuthCache::KeyFor(const UUID& clientRowID, std::string_view storedHash,
                                             std::string_view secret) const {
  std::string input;
  input.reserve(3 * sizeof(std::uint64_t) + clientRowID.size() + storedHash.size() + secret.size());
  appendPart(input, std::string_view(reinterpret_cast<const char*>(clientRowID.data), clientRowID.size()));
  appendPart(input, storedHash);
  appendPart(input, secret);
  Key key{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), key.data(), &len);
  OPENSSL_cleanse(input.data(), input.size());
  return key;
}

ClientAuthCache::Shard& ClientAuthCache::shardFor(const Key& key) const { return shards_[key.back() % kShards]; }

bool ClientAuthCache::Holds(const Key& key) const {
  if (!enabled_) return false;
  const Shard& shard = shardFor(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.expiries.find(key);
  return it != shard.expiries.end() && now_() < it->second;
}

void ClientAuthCache::Remember(const Key& key) {
  if (!enabled_) return;
  Shard& shard = shardFor(key);
  const Clock::time_point now = now_();
  const Clock::time_point expiry = now + std::chrono::ceil<Clock::duration>(ttl_);
  std::lock_guard lock(shard.mu);
  auto& entries = shard.expiries;
  if (auto it = entries.find(key); it != entries.end()) {
    it->second = expiry;
    return;
  }
  if (entries.size() >= shardCapacity_) {
    std::erase_if(entries, [now](const auto& e) { return e.second <= now; });
  }
  if (entries.size() >= shardCapacity_) {
    auto soonest = std::min_element(entries.begin(), entries.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    entries.erase(soonest);
  }
  entries.emplace(key, expiry);
}

std::size_t ClientAuthCache::Size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].expiries.size();
  }
  return n;
}

}  // namespace latchkey::services
