// The clean-up statements of the janitor: rows no request can use any more,
// removed a batch at a time, by one instance at a time.
//
//   auto removed = repo.RemoveExpired(1000, std::chrono::hours(168));
//   if (removed && *removed) ... (*removed)->refresh_tokens ...
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "db/pg.h"
#include "util/error.h"

namespace latchkey::repositories {

struct RemovedRows {
  std::int64_t refresh_tokens = 0;
  std::int64_t authorization_codes = 0;
  std::int64_t openid_grants = 0;
  std::int64_t signin_sessions = 0;
};

class JanitorRepository {
 public:
  explicit JanitorRepository(std::shared_ptr<db::PgPool> pool) : pool_(std::move(pool)) {}

  // Removes at most batch rows of each table, in one transaction: refresh
  // tokens past their own expiry (spent ones included: until then they
  // are kept, so that their reuse is recognised), codes never exchanged once
  // expired, exchanged codes once code_retention has passed after
  // their expiry (until then a replayed code still ends its family), the
  // sign-in records of families that have neither left, and sign-in
  // sessions past their end or unseen for signin_idle.
  // nullopt, with nothing done, while another instance holds the janitor's
  // lock.
  Result<std::optional<RemovedRows>> RemoveExpired(int batch, std::chrono::seconds code_retention,
                                                   std::chrono::seconds signin_idle = std::chrono::hours(24));

 private:
  std::shared_ptr<db::PgPool> pool_;
};

}  // namespace latchkey::repositories
