#include "db/pg.h"
#include "db/pg_exchange.h"

namespace latchkey::db {

using internal::Bound;
using internal::Exchange;
using internal::firstRow;
using internal::requestBound;
using internal::runStatement;
using internal::simpleQuery;
using internal::statementBound;

namespace {

// Whether a COMMIT that was sent and failed with err may still have taken
// effect. An error the server answered is final, except where the server
// gave up the session itself (operator intervention, connection failures):
// those can come after the commit. Silence and lost connections tell nothing.
bool commitMayHaveRun(const Error& err) {
  if (As<PgError>(err) == nullptr) return true;
  const std::string state = SQLState(err);
  return state.starts_with("57") || state.starts_with("08");
}

}  // namespace

const Error ErrCommitUnsure = NewError("the transaction may or may not have committed");

struct Transaction::Impl {
  std::shared_ptr<PgPool> pool;  // keeps the pool alive while the connection is out
  std::unique_ptr<PgConn> conn;
};

Transaction::Transaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transaction::Transaction(Transaction&&) noexcept = default;

Transaction::~Transaction() {
  if (!impl_ || !impl_->conn) return;
  if (!impl_->conn->Broken() && PQtransactionStatus(impl_->conn->raw()) != PQTRANS_IDLE) {
    static const std::string kRollback = "ROLLBACK";
    (void)simpleQuery(*impl_->conn, kRollback, statementBound());
  }
  impl_->pool->GiveBack(std::move(impl_->conn));
}

Result<Transaction> PgPool::Begin() {
  static const std::string kBegin = "BEGIN";
  for (int attempt = 0;; ++attempt) {
    const Bound bound = statementBound();
    ASSIGN_OR_RETURN(std::unique_ptr<PgConn> conn, Borrow(bound));
    Exchange ex = simpleQuery(*conn, kBegin, bound);
    if (ex.result) {
      auto impl = std::make_unique<Transaction::Impl>();
      impl->pool = shared_from_this();
      impl->conn = std::move(conn);
      return Transaction(std::move(impl));
    }
    // BEGIN does nothing: on a reused connection found dead it goes again.
    const bool retry = attempt == 0 && conn->reused && conn->Broken();
    GiveBack(std::move(conn));
    if (!retry) return Fail(ex.result.error());
  }
}

Result<BegunTransaction> PgPool::BeginWith(std::span<const StatementCall> calls) {
  static constexpr Statement kBegin{nullptr, "BEGIN"};
  static const PgParams kNoParams;
  std::vector<internal::Call> batch{{&kBegin, &kNoParams}};
  for (const StatementCall& call : calls) batch.push_back({&call.st, &call.params});
  for (int attempt = 0;; ++attempt) {
    const Bound bound = statementBound();
    ASSIGN_OR_RETURN(std::unique_ptr<PgConn> conn, Borrow(bound));
    internal::Batch done = internal::runBatch(*conn, batch, bound);
    if (!done.failure) {
      auto impl = std::make_unique<Transaction::Impl>();
      impl->pool = shared_from_this();
      impl->conn = std::move(conn);
      done.rows.erase(done.rows.begin());  // BEGIN's
      return BegunTransaction{Transaction(std::move(impl)), std::move(done.rows)};
    }
    // Nothing of the batch commits: on a reused connection found dead it
    // goes again. On a live one the failed transaction is rolled back.
    const bool retry = attempt == 0 && conn->reused && conn->Broken();
    if (!conn->Broken() && PQtransactionStatus(conn->raw()) != PQTRANS_IDLE) {
      static const std::string kRollback = "ROLLBACK";
      (void)simpleQuery(*conn, kRollback, statementBound());
    }
    GiveBack(std::move(conn));
    if (!retry) return Fail(done.failure);
  }
}

Result<Rows> Transaction::Query(const Statement& st, const PgParams& params) {
  if (!impl_ || !impl_->conn) return Fail(NewError("transaction has already ended"));
  return std::move(runStatement(*impl_->conn, st, params, statementBound()).result);
}

Result<Rows> Transaction::QueryRow(const Statement& st, const PgParams& params) { return firstRow(Query(st, params)); }

Error Transaction::ExecSimple(std::string_view sql) {
  if (!impl_ || !impl_->conn) return NewError("transaction has already ended");
  if (sql.find('\0') != std::string_view::npos) return NewError("query text contains a NUL byte");
  Exchange ex = simpleQuery(*impl_->conn, std::string(sql), requestBound());
  if (!ex.result) return ex.result.error();
  return Ok();
}
Error Transaction::Exec(const Statement& st, const PgParams& params) { return ErrorOf(Query(st, params)); }

Error Transaction::Commit() {
  if (!impl_ || !impl_->conn) return NewError("transaction has already ended");
  static const std::string kCommit = "COMMIT";
  Exchange ex = simpleQuery(*impl_->conn, kCommit, statementBound());
  Error err;
  if (!ex.result) {
    err = ex.result.error();
    if (!ex.not_sent && commitMayHaveRun(err)) err = Wrap(ErrorText(err) + ": ", ErrCommitUnsure);
  } else if (ex.command_tag == "ROLLBACK") {
    // COMMIT of a transaction that already failed is answered with ROLLBACK
    // and no error; the caller must not take that for success.
    err = NewError("commit unexpectedly resulted in rollback");
  }
  impl_->pool->GiveBack(std::move(impl_->conn));
  return err;
}
}  // namespace latchkey::db
