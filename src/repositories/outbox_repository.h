// The outbox: messages that a change must send, stored in the transaction of
// that change and handed out to the background sender. Claiming leases a
// message for a while (FOR UPDATE SKIP LOCKED), so several instances send
// each message once; one whose sender died is claimed again after its lease.
//
//   ASSIGN_OR_RETURN(db::Transaction tx, pool->Begin());
//   ... the change ...
//   TRY_ERR(InsertOutboxMessage(tx, message));
//   TRY_ERR(tx.Commit());
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/pg.h"
#include "util/error.h"
#include "util/uuid.h"

namespace latchkey::repositories {

// A message as stored: payload is already sealed by its writer.
struct OutboxMessage {
  UUID ID{};
  std::string Kind;
  std::string Payload;
  int Attempts = 0;  // including the one it was claimed for
};

// Adds message inside tx, so it is sent exactly when tx commits.
[[nodiscard]] Error InsertOutboxMessage(db::Transaction& tx, const OutboxMessage& message);

class OutboxRepository {
 public:
  explicit OutboxRepository(std::shared_ptr<db::PgPool> pool) : pool_(std::move(pool)) {}

  // The same on a transaction of its own.
  [[nodiscard]] Error Insert(const OutboxMessage& message);
  // Up to batch due messages of the kinds named, oldest due first, each
  // counted as one more attempt and leased for lease.
  Result<std::vector<OutboxMessage>> Claim(int batch, const std::vector<std::string>& kinds,
                                           std::chrono::milliseconds lease);
  // Sent: the payload is dropped.
  [[nodiscard]] Error MarkSent(const UUID& id);
  // Tried and failed; the next attempt after delay. reason is kept, and must
  // hold no part of the payload.
  [[nodiscard]] Error Retry(const UUID& id, std::chrono::milliseconds delay, const std::string& reason);
  // Given up: the payload is dropped, reason kept.
  [[nodiscard]] Error MarkFailed(const UUID& id, const std::string& reason);
  // Removes up to batch messages finished longer than age ago; how many.
  Result<long long> RemoveFinished(std::chrono::seconds age, int batch);

 private:
  std::shared_ptr<db::PgPool> pool_;
};

}  // namespace latchkey::repositories
