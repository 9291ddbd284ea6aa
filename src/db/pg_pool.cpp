#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "db/pg.h"
#include "db/pg_conninfo.h"
#include "db/pg_exchange.h"
#include "util/coroutine.h"
#include "util/cpus.h"

namespace latchkey::db {

using internal::Bound;
using internal::Clock;
using internal::connMessage;
using internal::Deadline;
using internal::durationText;
using internal::earliest;
using internal::Exchange;
using internal::firstRow;
using internal::requestBound;
using internal::runStatement;
using internal::simpleQuery;
using internal::statementBound;
using internal::waitSocket;

namespace {

// How long a caller waits for a connection while all of them are borrowed.
// Long enough for any ordinary statement to finish, short enough that a pool
// starved by stuck statements fails visibly instead of hanging its callers.
constexpr std::chrono::seconds kAcquireWait{30};

}  // namespace

// The pool itself: connections kept per I/O thread (see ConnShards) and the
// checks a connection passes before it is lent again.
class PoolCore {
 public:
  explicit PoolCore(internal::ConnSettings settings)
      : settings_(std::move(settings)), shards_(settings_.options.max_conns) {}

  const PoolOptions& options() const { return settings_.options; }

  PoolStats Stats() {
    auto f = shards_.Stats();
    return PoolStats{settings_.options.max_conns, f.open, f.idle, f.waiting, f.connect_failures};
  }

  // A healthy connection, reused or new. The deadline bounds both the wait
  // for a free slot and the connection attempt.
  Result<std::unique_ptr<PgConn>> Acquire(Deadline deadline, std::chrono::milliseconds budget) {
    Clock::time_point wait_until = Clock::now() + kAcquireWait;
    if (deadline) wait_until = std::min(wait_until, *deadline);
    auto conn = shards_.Acquire(
        wait_until, [&](PgConn& c) { return usable(c); }, [&] { return connect(deadline, budget); });
    if (conn || !Is(conn.error(), internal::ErrNoFreeConn)) return conn;
    if (deadline && *deadline <= wait_until) {
      return Fail(NewError("database did not answer within " + durationText(budget)));
    }
    return Fail(NewError("timed out after " + durationText(kAcquireWait) + " waiting for a free database connection (" +
                         std::to_string(settings_.options.max_conns) + " in use)"));
  }

  // Takes a connection back. A broken one, one left inside a transaction or
  // one past its lifetime is closed instead, which frees its slot.
  void Release(std::unique_ptr<PgConn> conn) {
    if (!conn) return;
    const bool keep = !conn->Broken() && PQtransactionStatus(conn->raw()) == PQTRANS_IDLE && !expired(*conn);
    shards_.Release(std::move(conn), keep);
  }

 private:
  bool expired(const PgConn& conn) const {
    auto lifetime = settings_.options.max_conn_lifetime;
    return lifetime.count() > 0 && Clock::now() - conn.created() >= lifetime;
  }

  // A pooled connection may have died while idle: the server then has sent
  // its farewell and closed the socket, which shows as readable input.
  bool usable(PgConn& conn) {
    if (expired(conn)) return false;
    auto idle_limit = settings_.options.max_conn_idle_time;
    if (idle_limit.count() > 0 && Clock::now() - conn.idle_since >= idle_limit &&
        shards_.Open() > settings_.options.min_conns) {
      return false;
    }
    if (conn.Broken()) return false;
    if (conn.Trusted()) return true;
    // Read whatever is waiting: a farewell error marks the connection
    // (see the notice receiver), and the end of the stream breaks it. A
    // bounded number of rounds, since a live server may keep sending
    // notifications.
    for (int round = 0; round < 4 && !conn.Broken(); ++round) {
      pollfd p{PQsocket(conn.raw()), POLLIN, 0};
      if (p.fd < 0 || ::poll(&p, 1, 0) <= 0) break;
      if (PQconsumeInput(conn.raw()) == 0) return false;
    }
    return !conn.Broken() && PQisBusy(conn.raw()) == 0;
  }

  Result<std::unique_ptr<PgConn>> connect(Deadline deadline, std::chrono::milliseconds budget) {
    Deadline own;
    std::chrono::milliseconds own_budget = budget;
    if (settings_.connect_timeout.count() > 0) {
      own = Clock::now() + settings_.connect_timeout;
      if (!deadline || *own < *deadline) own_budget = settings_.connect_timeout;
    }
    Deadline limit = earliest(deadline, own);
    PGconn* raw = PQconnectStart(settings_.libpq_conninfo.c_str());
    if (raw == nullptr) return Fail(NewError("out of memory creating a database connection"));
    auto conn = std::make_unique<PgConn>(raw);
    if (PQstatus(raw) == CONNECTION_BAD) return Fail(NewError(connMessage(raw)));
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return Fail(NewError(connMessage(raw)));
      const Want want = st == PGRES_POLLING_READING ? Want::kRead : Want::kWrite;
      Error err = waitSocket(*conn, want, limit, own_budget);
      // libpq may close the socket and open another while it connects (the
      // next host of a list, a retry without TLS): it is watched afresh
      // after each step.
      conn->watch.Forget();
      if (err) {
        if (PQstatus(raw) == CONNECTION_BAD) return Fail(NewError(connMessage(raw)));
        return Fail(Wrap("connect: ", err));
      }
      st = PQconnectPoll(raw);
    }
    if (PQsetnonblocking(raw, 1) != 0) return Fail(NewError(connMessage(raw)));
    // Notices ("relation already exists, skipping" on every start) would
    // otherwise go to standard error. A FATAL one is the server's last word
    // before it closes the connection (an administrator ended the session,
    // or the server is shutting down): the connection must not be reused.
    PQsetNoticeReceiver(
        raw,
        [](void* arg, const PGresult* r) {
          const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
          if (sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) {
            static_cast<PgConn*>(arg)->Poison();
          }
        },
        conn.get());
    // Text values are read and written in one fixed form whatever the
    // server's configuration says.
    static const std::string kSession = "SET client_encoding TO 'UTF8'; SET TimeZone TO 'UTC'; SET DateStyle TO 'ISO'";
    Exchange ex = simpleQuery(*conn, kSession, Bound{limit, own_budget});
    if (!ex.result) return Fail(ex.result.error());
    return conn;
  }

  internal::ConnSettings settings_;
  internal::ConnShards<PgConn> shards_;
};

struct PgPool::Impl {
  explicit Impl(internal::ConnSettings s) : core(std::move(s)) {}
  PoolCore core;
};
// ---- PgPool ----

PgPool::PgPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgPool::~PgPool() = default;

Result<std::shared_ptr<PgPool>> PgPool::Create(std::string_view conninfo) {
  // Two connections per CPU: an I/O thread whose requests wait for
  // PostgreSQL at the same time seldom has to wait for a connection or
  // borrow another thread's.
  int cores = static_cast<int>(UsableCPUs());
  ASSIGN_OR_RETURN(internal::ConnSettings settings, internal::ParseConnSettings(conninfo, std::max(4, 2 * cores)));
  return std::shared_ptr<PgPool>(new PgPool(std::make_unique<Impl>(std::move(settings))));
}

const PoolOptions& PgPool::Options() const { return impl_->core.options(); }

PoolStats PgPool::Stats() const { return impl_->core.Stats(); }

Error PgPool::Ping(std::chrono::milliseconds timeout) {
  Deadline deadline = Clock::now() + timeout;
  ASSIGN_OR_RETURN(std::unique_ptr<PgConn> conn, impl_->core.Acquire(deadline, timeout));
  static const std::string kEmpty;
  Exchange ex = simpleQuery(*conn, kEmpty, Bound{deadline, timeout});
  impl_->core.Release(std::move(conn));
  if (!ex.result) return ex.result.error();
  return Ok();
}

namespace {

// Runs op on a pooled connection. A reused connection that turns out dead
// is replaced once where the statement cannot have taken effect (see
// retryElsewhere); any other failure is the caller's.
template <typename Op>
Result<Rows> onPooledConn(PoolCore& core, const Bound& bound, const Op& op) {
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(std::unique_ptr<PgConn> conn, core.Acquire(bound.at, bound.budget));
    Exchange ex = op(*conn);
    const bool retry = attempt == 0 && internal::retryElsewhere(ex, *conn);
    core.Release(std::move(conn));
    if (!retry) return std::move(ex.result);
  }
}

}  // namespace

Result<Rows> PgPool::Query(const Statement& st, const PgParams& params) {
  const Bound bound = statementBound();
  return onPooledConn(impl_->core, bound, [&](PgConn& c) { return runStatement(c, st, params, bound); });
}

Result<Rows> PgPool::QueryRow(const Statement& st, const PgParams& params) { return firstRow(Query(st, params)); }

Error PgPool::Exec(const Statement& st, const PgParams& params) { return ErrorOf(Query(st, params)); }

Result<Rows> PgPool::QueryWithin(const Statement& st, const PgParams& params, std::chrono::milliseconds budget) {
  const Bound bound{Clock::now() + budget, budget};
  return onPooledConn(impl_->core, bound, [&](PgConn& c) { return runStatement(c, st, params, bound); });
}

Error PgPool::ExecSimple(std::string_view sql) {
  // The text goes out as one C string; whatever followed a NUL byte would
  // be dropped without a word and the rest reported as applied.
  if (sql.find('\0') != std::string_view::npos) return NewError("query text contains a NUL byte");
  std::string text(sql);
  const Bound bound = requestBound();
  auto r = onPooledConn(impl_->core, bound, [&](PgConn& c) { return simpleQuery(c, text, bound); });
  if (!r) return r.error();
  return Ok();
}
Result<std::unique_ptr<PgConn>> PgPool::Borrow(const internal::Bound& bound) {
  return impl_->core.Acquire(bound.at, bound.budget);
}

void PgPool::GiveBack(std::unique_ptr<PgConn> conn) { impl_->core.Release(std::move(conn)); }

Result<DB> ConnectPostgres(std::string_view url) {
  auto pool = PgPool::Create(url);
  if (!pool) return Fail(Wrap("failed to create DB: ", pool.error()));
  if (Error err = (*pool)->Ping(std::chrono::seconds(5))) return Fail(Wrap("failed to connect to DB: ", err));
  return DB{*pool};
}
}  // namespace latchkey::db
