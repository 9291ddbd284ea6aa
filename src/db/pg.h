// PostgreSQL access: a bounded, self-healing pool of libpq connections, named
// statements that each connection prepares on first use, completed result
// sets, and RAII transactions that roll back unless Commit() succeeded.
//
//   constexpr Statement kGetUser{"get_user_by_id", "SELECT ... WHERE id = $1"};
//   ASSIGN_OR_RETURN(Rows rows, pool->QueryRow(kGetUser, {ToString(id)}));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool_stats.h"
#include "util/error.h"
#include "util/time.h"
#include "util/uuid.h"

namespace latchkey::db {

// A statement's text and the name under which connections prepare it.
struct Statement {
  const char* name;
  const char* sql;
};

// Parameters travel in text format; nullopt is SQL NULL.
using PgParam = std::optional<std::string>;
using PgParams = std::vector<PgParam>;

// Parameter helpers.
PgParam Param(const UUID& id);
PgParam Param(Time t);
PgParam Param(bool b);
PgParam Param(std::string s);
PgParam Param(const std::optional<Time>& t);
PgParam Param(const std::optional<UUID>& id);
PgParam Param(const std::optional<std::string>& s);

// A failure reported by the server, told apart by SQLSTATE ("23505", ...).
class PgError final : public ErrorObject {
 public:
  PgError(std::string sqlstate, std::string message) : sqlstate_(std::move(sqlstate)), message_(std::move(message)) {}
  const std::string& SQLState() const { return sqlstate_; }
  std::string Text() const override { return message_; }

 private:
  std::string sqlstate_;
  std::string message_;
};

// The SQLSTATE of err's first PgError, or the empty text.
std::string SQLState(const Error& err);

// The failure of a single-row read that found no row.
extern const Error ErrNoRows;

// What Transaction::Commit fails with (Is() finds it) when the COMMIT was
// sent but its answer never came: the deadline passed or the connection was
// lost, so the transaction may have committed or not. ResolveTransaction
// finds out.
extern const Error ErrCommitUnsure;

// A completed result set (text format).
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<void> result);  // takes a PGresult*

  int Size() const;
  long long AffectedRows() const;  // for INSERT/UPDATE/DELETE
  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;

  // Typed readers; a value that does not parse is an error.
  Result<UUID> GetUUID(int row, int col) const;
  Result<Time> GetTime(int row, int col) const;
  Result<std::optional<Time>> GetOptTime(int row, int col) const;
  Result<bool> GetBool(int row, int col) const;
  std::optional<std::string> GetOptText(int row, int col) const;

 private:
  std::shared_ptr<void> result_;
};

class PgConn;
namespace internal {
struct Bound;
}  // namespace internal

// Statements run on one borrowed connection; see PgPool::Begin.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();  // rolls back unless committed; a rollback error is dropped

  Result<Rows> Query(const Statement& st, const PgParams& params);
  Result<Rows> QueryRow(const Statement& st, const PgParams& params);  // ErrNoRows when empty
  // sql as one simple-protocol query inside the transaction, bound only by
  // the request's deadline (none outside a request); rows are discarded.
  [[nodiscard]] Error ExecSimple(std::string_view sql);
  // A statement whose rows are not needed.
  [[nodiscard]] Error Exec(const Statement& st, const PgParams& params);
  [[nodiscard]] Error Commit();

 private:
  friend class PgPool;
  struct Impl;
  explicit Transaction(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A statement with its parameters, one of a batch.
struct StatementCall {
  const Statement& st;
  PgParams params;
};

// A transaction begun together with its first statements.
struct BegunTransaction {
  Transaction tx;
  std::vector<Rows> rows;  // of each first statement, in order
};

struct PoolOptions {
  int max_conns = 4;
  int min_conns = 0;
  std::chrono::seconds max_conn_lifetime{3600};
  std::chrono::seconds max_conn_idle_time{1800};
};

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  // Understands key/value strings and URLs as libpq does; pool_max_conns,
  // pool_min_conns, pool_max_conn_lifetime and pool_max_conn_idle_time are
  // taken from the URL and removed before libpq sees it. Does not connect.
  static Result<std::shared_ptr<PgPool>> Create(std::string_view conninfo);

  ~PgPool();

  // Borrows a connection and makes one round trip within timeout.
  [[nodiscard]] Error Ping(std::chrono::milliseconds timeout);

  // One statement on a pooled connection, prepared once per connection.
  Result<Rows> Query(const Statement& st, const PgParams& params);
  // The same, failing with ErrNoRows when the statement yields no row.
  Result<Rows> QueryRow(const Statement& st, const PgParams& params);
  // One statement whose rows are not needed.
  [[nodiscard]] Error Exec(const Statement& st, const PgParams& params);
  // One statement bounded by budget alone, also past the request's deadline:
  // for the short look that settles what a request left open.
  Result<Rows> QueryWithin(const Statement& st, const PgParams& params, std::chrono::milliseconds budget);
  // Sends sql as one simple-protocol query (several statements allowed);
  // result rows are discarded.
  [[nodiscard]] Error ExecSimple(std::string_view sql);
  // Begins a transaction on a borrowed connection held until it ends.
  Result<Transaction> Begin();
  // The same with calls as the transaction's first statements, sent with
  // its BEGIN in one round trip (pipelined). A failure of any of them fails
  // the whole, and the transaction rolls back.
  Result<BegunTransaction> BeginWith(std::span<const StatementCall> calls);

  const PoolOptions& Options() const;
  PoolStats Stats() const;

 private:
  struct Impl;
  explicit PgPool(std::unique_ptr<Impl> impl);
  // A connection lent to a transaction and taken back.
  Result<std::unique_ptr<PgConn>> Borrow(const internal::Bound& bound);
  void GiveBack(std::unique_ptr<PgConn> conn);
  std::unique_ptr<Impl> impl_;
  friend class Transaction;
};

// A transaction as the server knows it: its 64-bit id and the backend that
// runs it. A statement inside the transaction reads both (the columns
// "pg_current_xact_id()::text, pg_backend_pid()"), so that its outcome can be
// looked up from another connection when its COMMIT goes unanswered.
struct TxRef {
  std::string xid;
  int backend_pid = 0;
};
// The TxRef in columns col and col + 1 of row.
Result<TxRef> ReadTxRef(const Rows& rows, int row, int col);

enum class TxOutcome { kCommitted, kRolledBack, kUnknown };

// What became of a transaction whose COMMIT went unanswered, asked on a
// pooled connection within budget (whatever the request's deadline). A
// backend that still holds the transaction has been given up by its client,
// and is ended first: a COMMIT that never reached it then rolls back, one
// waiting for a synchronous standby completes locally, and either way its
// locks go. kUnknown when the server cannot be asked in time or the answer
// is not final.
TxOutcome ResolveTransaction(PgPool& pool, const TxRef& tx, std::chrono::milliseconds budget);

struct DB {
  std::shared_ptr<PgPool> Pool;
};

// "failed to create DB: %w" or "failed to connect to DB: %w" (5-second ping).
Result<DB> ConnectPostgres(std::string_view url);

}  // namespace latchkey::db
