// Reading a Redis address: redis://, rediss:// (TLS), unix:// and
// redis-sentinel:// URLs with their query options, into the settings the
// client connects with.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace latchkey::db {

struct RedisAddress {
  std::string host;
  int port = 26379;
};

struct RedisOptions {
  enum class Transport { kTCP, kTLS, kUnix };
  Transport transport = Transport::kTCP;
  std::string host = "localhost";
  int port = 6379;
  std::string path;  // unix socket
  std::string username;
  std::string password;
  int database = 0;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds io_timeout{3000};
  int pool_size = 0;  // 0: a default proportional to the cores
  bool tls_insecure_skip_verify = false;
  // Not empty: host and port are not used; every new connection asks these
  // sentinels, in turn, for the address of the master named master_name and
  // refuses a server that does not call itself a master.
  std::vector<RedisAddress> sentinels;
  std::string master_name;
  std::string sentinel_username;
  std::string sentinel_password;
};

// Parses a redis, rediss, unix or redis-sentinel URL; any other scheme fails.
// redis-sentinel://[user:password@]host1:port1[,host2:port2…]/master-name
// [?db=N&sentinel_password=…] names the sentinels; user and password are the
// master's, sentinel_username and sentinel_password the sentinels' own.
Result<RedisOptions> ParseRedisURL(std::string_view url);

namespace internal {

// A whole number of at least zero, or an error naming what it was.
Result<int> ParseNonNegative(std::string_view text, std::string_view what);

}  // namespace internal
}  // namespace latchkey::db
