// Settling the outcome of a transaction whose COMMIT went unanswered.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "db/pg.h"

namespace latchkey::db {
namespace {

using Clock = std::chrono::steady_clock;

// Ends the backend that still runs the transaction (its 32-bit id is what
// pg_stat_activity shows), waiting up to $3 milliseconds for it to go. A
// backend that has moved on to another transaction is left alone.
constexpr Statement kEndAbandonedBackend{
    "tx_end_abandoned_backend",
    "SELECT pg_terminate_backend(pid, $3::bigint) FROM pg_stat_activity WHERE pid = $1::int "
    "AND backend_xid::text = $2"};

// "committed", "aborted" or "in progress"; null for an id too old to know.
constexpr Statement kTransactionStatus{"tx_status", "SELECT pg_xact_status($1::xid8)"};

std::chrono::milliseconds left(Clock::time_point until) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
}

}  // namespace

Result<TxRef> ReadTxRef(const Rows& rows, int row, int col) {
  TxRef ref;
  ref.xid = std::string(rows.Text(row, col));
  std::string_view pid = rows.Text(row, col + 1);
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), ref.backend_pid);
  std::uint64_t xid = 0;
  auto [xend, xec] = std::from_chars(ref.xid.data(), ref.xid.data() + ref.xid.size(), xid);
  if (ec != std::errc() || end != pid.data() + pid.size() || xec != std::errc() ||
      xend != ref.xid.data() + ref.xid.size() || xid == 0) {
    return Fail(NewError("malformed transaction identity"));
  }
  return ref;
}

TxOutcome ResolveTransaction(PgPool& pool, const TxRef& tx, std::chrono::milliseconds budget) {
  const Clock::time_point until = Clock::now() + budget;
  std::uint64_t xid = 0;
  std::from_chars(tx.xid.data(), tx.xid.data() + tx.xid.size(), xid);
  const std::string shortXid = std::to_string(xid & 0xffffffffu);
  // Half the budget at most for the backend to go, so that the status can
  // still be asked after it.
  const auto wait = std::max<long long>(left(until).count() / 2, 1);
  // Without the right to end it (or with nothing left to end), the status
  // below may still be final.
  (void)pool.QueryWithin(kEndAbandonedBackend, {std::to_string(tx.backend_pid), shortXid, std::to_string(wait)},
                         left(until));
  if (left(until).count() <= 0) return TxOutcome::kUnknown;
  auto status = pool.QueryWithin(kTransactionStatus, {tx.xid}, left(until));
  if (!status || status->Size() != 1 || status->IsNull(0, 0)) return TxOutcome::kUnknown;
  const std::string_view s = status->Text(0, 0);
  if (s == "committed") return TxOutcome::kCommitted;
  if (s == "aborted") return TxOutcome::kRolledBack;
  return TxOutcome::kUnknown;
}

}  // namespace latchkey::db
