// A pool's figures at one moment, as the metrics show them.
#pragma once

#include <cstdint>

namespace latchkey::db {

struct PoolStats {
  int max = 0;                         // the bound on open connections
  int open = 0;                        // idle, lent out and being connected
  int idle = 0;                        // open and waiting to be lent
  int waiting = 0;                     // callers blocked until a connection frees up
  std::uint64_t connect_failures = 0;  // connection attempts that failed, since start
};

}  // namespace latchkey::db
