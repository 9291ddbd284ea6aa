// A Redis client over redis://, rediss:// (TLS) and unix:// addresses, or a
// master found through Redis Sentinel (redis-sentinel://): a bounded pool of
// connections that heal (a broken one is discarded and replaced), one command
// or one pipeline per round trip, with hiredis's command formatter and reply
// reader. Safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool_stats.h"
#include "db/redis_url.h"
#include "util/error.h"

namespace latchkey::db {

struct RedisReply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  std::string str;  // status, error and string replies
  long long integer = 0;
  std::vector<RedisReply> elements;
};

class RedisClient {
 public:
  // Does not connect.
  explicit RedisClient(RedisOptions options);
  ~RedisClient();

  // PING within timeout.
  [[nodiscard]] Error Ping(std::chrono::milliseconds timeout);

  PoolStats Stats() const;

  // One command. An error reply is returned as an error with the reply's text.
  Result<RedisReply> Do(const std::vector<std::string>& args);
  // Several commands in one round trip (not a transaction). Error replies stay
  // replies of type kError; only transport failures fail the whole call.
  Result<std::vector<RedisReply>> Pipeline(const std::vector<std::vector<std::string>>& commands);

  // Conveniences over Do.
  Result<std::optional<std::string>> Get(const std::string& key);  // nullopt: no such key
  // SET with EX when ttl is whole seconds, else PX.
  [[nodiscard]] Error Set(const std::string& key, const std::string& value, std::chrono::milliseconds ttl);
  Result<long long> Del(const std::vector<std::string>& keys);
  Result<bool> Exists(const std::string& key);
  [[nodiscard]] Error SAdd(const std::string& key, const std::string& member);
  Result<std::vector<std::string>> SMembers(const std::string& key);
  // EVAL, or EVALSHA with a fallback to EVAL when the script is not cached.
  Result<RedisReply> Eval(const std::string& script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct RedisDB {
  std::shared_ptr<RedisClient> Client;
};

// "invalid Redis URL: %w" or "failed to connect to Redis: %w" (5-second PING).
Result<RedisDB> ConnectRedis(std::string_view url);

}  // namespace latchkey::db
