#include "repositories/outbox_repository.h"

#include <string>

namespace latchkey::repositories {
namespace {

using db::Param;
using db::Statement;

constexpr Statement kInsertOutbox{"outbox_insert", "INSERT INTO outbox (id, kind, payload) VALUES ($1, $2, $3)"};

constexpr Statement kClaimOutbox{
    "outbox_claim",
    "UPDATE outbox SET attempts = attempts + 1, next_attempt_at = now() + $3::bigint * interval '1 millisecond' "
    "WHERE id IN (SELECT id FROM outbox WHERE status = 'pending' AND next_attempt_at <= now() "
    "AND kind = ANY($2::text[]) ORDER BY next_attempt_at LIMIT $1 FOR UPDATE SKIP LOCKED) "
    "RETURNING id, kind, payload, attempts"};

constexpr Statement kMarkOutboxSent{
    "outbox_mark_sent",
    "UPDATE outbox SET status = 'sent', payload = '', last_error = NULL, finished_at = now() WHERE id = $1"};

constexpr Statement kRetryOutbox{
    "outbox_retry",
    "UPDATE outbox SET next_attempt_at = now() + $2::bigint * interval '1 millisecond', last_error = $3 "
    "WHERE id = $1 AND status = 'pending'"};

constexpr Statement kMarkOutboxFailed{
    "outbox_mark_failed",
    "UPDATE outbox SET status = 'failed', payload = '', last_error = $2, finished_at = now() WHERE id = $1"};

constexpr Statement kRemoveFinishedOutbox{
    "outbox_remove_finished",
    "DELETE FROM outbox WHERE id IN (SELECT id FROM outbox WHERE status <> 'pending' "
    "AND finished_at < now() - $1::bigint * interval '1 second' LIMIT $2 FOR UPDATE SKIP LOCKED)"};

// A PostgreSQL array literal of plain words (the kinds are the service's own
// constants), each quoted.
std::string textArray(const std::vector<std::string>& words) {
  std::string out = "{";
  for (const auto& w : words) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char ch : w) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace

Error InsertOutboxMessage(db::Transaction& tx, const OutboxMessage& message) {
  return tx.Exec(kInsertOutbox, {Param(message.ID), Param(message.Kind), Param(message.Payload)});
}

Error OutboxRepository::Insert(const OutboxMessage& message) {
  return pool_->Exec(kInsertOutbox, {Param(message.ID), Param(message.Kind), Param(message.Payload)});
}

Result<std::vector<OutboxMessage>> OutboxRepository::Claim(int batch, const std::vector<std::string>& kinds,
                                                           std::chrono::milliseconds lease) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kClaimOutbox, {Param(std::to_string(batch)), Param(textArray(kinds)),
                                                              Param(std::to_string(lease.count()))}));
  std::vector<OutboxMessage> claimed;
  claimed.reserve(static_cast<std::size_t>(rows.Size()));
  for (int i = 0; i < rows.Size(); ++i) {
    OutboxMessage m;
    ASSIGN_OR_RETURN(m.ID, rows.GetUUID(i, 0));
    m.Kind = std::string(rows.Text(i, 1));
    m.Payload = std::string(rows.Text(i, 2));
    m.Attempts = std::stoi(std::string(rows.Text(i, 3)));
    claimed.push_back(std::move(m));
  }
  return claimed;
}

Error OutboxRepository::MarkSent(const UUID& id) { return pool_->Exec(kMarkOutboxSent, {Param(id)}); }

Error OutboxRepository::Retry(const UUID& id, std::chrono::milliseconds delay, const std::string& reason) {
  return pool_->Exec(kRetryOutbox, {Param(id), Param(std::to_string(delay.count())), Param(reason)});
}

Error OutboxRepository::MarkFailed(const UUID& id, const std::string& reason) {
  return pool_->Exec(kMarkOutboxFailed, {Param(id), Param(reason)});
}

Result<long long> OutboxRepository::RemoveFinished(std::chrono::seconds age, int batch) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kRemoveFinishedOutbox,
                                               {Param(std::to_string(age.count())), Param(std::to_string(batch))}));
  return rows.AffectedRows();
}

}  // namespace latchkey::repositories
