#include "services/client_auth_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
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

// Each cache keys its MACs with a secret of its own; the serial tells a
// thread's prepared MAC which cache it was keyed for.
std::atomic<std::uint64_t> nextSerial{1};

// This thread's HMAC, keyed for one cache: setting a key up (finding the
// algorithm, hashing the key) costs more than the MAC of a short input, and
// every check of a cache uses the same key.
struct ThreadMAC {
  std::uint64_t owner = 0;
  EVP_MAC_CTX* ctx = nullptr;
  ThreadMAC() = default;
  ThreadMAC(const ThreadMAC&) = delete;
  ThreadMAC& operator=(const ThreadMAC&) = delete;
  ~ThreadMAC() { EVP_MAC_CTX_free(ctx); }

  // Ready for a MAC under key, or false when OpenSSL refused.
  bool Start(std::uint64_t serial, const unsigned char* key, std::size_t key_len) {
    if (owner == serial) return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
    owner = 0;
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);  // kept for the process
    if (hmac == nullptr) return false;
    ctx = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_init(ctx, key, key_len, params) != 1) return false;
    owner = serial;
    return true;
  }
};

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
      shards_(std::make_unique<Shard[]>(kShards)),
      serial_(nextSerial.fetch_add(1)) {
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
  thread_local ThreadMAC mac;
  std::size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (!mac.Start(serial_, secret_.data(), secret_.size()) || EVP_MAC_update(mac.ctx, data, input.size()) != 1 ||
      EVP_MAC_final(mac.ctx, key.data(), &len, key.size()) != 1) {
    mac.owner = 0;
    unsigned int one_shot_len = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), data, input.size(), key.data(), &one_shot_len);
  }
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
