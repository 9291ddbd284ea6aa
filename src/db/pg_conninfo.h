// Splitting a connection string into what libpq understands and the pool's
// own settings (pool_max_conns, pool_min_conns, pool_max_conn_lifetime,
// pool_max_conn_idle_time), which libpq would reject as unknown options.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "db/pg.h"
#include "util/error.h"

namespace latchkey::db::internal {

struct ConnSettings {
  std::string libpq_conninfo;  // the input without the pool_* parameters
  PoolOptions options;
  // How long one connection attempt may take: connect_timeout of the input,
  // else a default; zero means no limit.
  std::chrono::milliseconds connect_timeout{0};
};

// Accepts postgres:// and postgresql:// URLs and key=value strings. The
// remainder is checked with PQconninfoParse, so nothing connects here.
Result<ConnSettings> ParseConnSettings(std::string_view conninfo, int default_max_conns);

}  // namespace latchkey::db::internal
