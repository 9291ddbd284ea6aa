// ClientAuthCache remembers, for a bounded time and in bounded room, which
// client secrets verified against a stored bcrypt hash, so that a client that
// authenticates again with the same secret is not made to wait for bcrypt.
// Nothing of the secret is kept: an entry is an HMAC under a key made at start
// over the client's row identifier, its stored hash and the presented secret,
// so a changed hash or another secret never finds an entry.
//
//   ClientAuthCache::Key key = cache.KeyFor(client.ID, client.ClientSecret, secret);
//   if (!cache.Holds(key)) { if (!BcryptVerify(secret, client.ClientSecret)) fail(); cache.Remember(key); }
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "util/uuid.h"

namespace latchkey::services {

class ClientAuthCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::array<unsigned char, 32>;

  // The default room: far more entries than a deployment has clients, each
  // some hundred bytes.
  static constexpr std::size_t kDefaultCapacity = 8192;

  // A ttl of zero or less keeps nothing. now is the clock entries age by.
  explicit ClientAuthCache(std::chrono::nanoseconds ttl, std::size_t capacity = kDefaultCapacity,
                           std::function<Clock::time_point()> now = Clock::now);
  ~ClientAuthCache();
  ClientAuthCache(const ClientAuthCache&) = delete;
  ClientAuthCache& operator=(const ClientAuthCache&) = delete;

  // False when the cache keeps nothing (ttl off, or no random key could be
  // made): every check then takes the full path.
  bool Enabled() const;

  Key KeyFor(const UUID& clientRowID, std::string_view storedHash, std::string_view secret) const;

  // Whether key was remembered less than ttl ago.
  bool Holds(const Key& key) const;

  // Records a successful full check. When the room is full, expired entries
  // go first, then the entry closest to its end.
  void Remember(const Key& key);

  // Entries currently kept, expired ones included until they are swept.
  std::size_t Size() const;

 private:
  struct Shard;
  Shard& shardFor(const Key& key) const;

  std::chrono::nanoseconds ttl_;
  std::size_t shardCapacity_;
  std::function<Clock::time_point()> now_;
  bool enabled_ = false;
  std::array<unsigned char, 32> secret_{};
  std::unique_ptr<Shard[]> shards_;
  std::uint64_t serial_;  // names this cache's key to the threads' MACs
};

}  // namespace latchkey::services
