#include "db/pg.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "db/pg_conninfo.h"
#include "util/cpus.h"
#include "util/deadline.h"

namespace latchkey::db {

using Clock = std::chrono::steady_clock;

namespace {

// How long a caller waits for a connection while all of them are borrowed.
// Long enough for any ordinary statement to finish, short enough that a pool
// starved by stuck statements fails visibly instead of hanging its callers.
constexpr std::chrono::seconds kAcquireWait{30};
// How long one statement may take outside a request; inside one the
// request's deadline bounds it.
constexpr std::chrono::seconds kStatementBound{30};

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string connMessage(PGconn* c) {
  std::string text = c != nullptr ? trimRight(PQerrorMessage(c)) : std::string();
  return text.empty() ? std::string("database connection failed") : text;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// A server error becomes a PgError carrying its SQLSTATE; anything libpq
// reports on its own (a lost connection) stays a plain error.
Error resultError(const PGresult* r, PGconn* c) {
  const char* sqlstate = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (sqlstate != nullptr && primary != nullptr) {
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
    std::string text =
        std::string(severity != nullptr ? severity : "ERROR") + ": " + primary + " (SQLSTATE " + sqlstate + ")";
    return std::make_shared<PgError>(sqlstate, std::move(text));
  }
  std::string text = trimRight(PQresultErrorMessage(r));
  return NewError(text.empty() ? connMessage(c) : text);
}

using Deadline = std::optional<Clock::time_point>;

// The bound of one store call: when it must end, and how long that was when
// the call began (for the error text).
struct Bound {
  Deadline at;
  std::chrono::milliseconds budget{};
};

Bound boundUntil(Deadline at) {
  if (!at) return {};
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now());
  return {at, std::max(left, std::chrono::milliseconds(0))};
}

// A statement's bound: the request's deadline, kStatementBound outside one.
Bound statementBound() { return boundUntil(CapByDeadline(Clock::now() + kStatementBound)); }

// The request's deadline alone: for work with no bound of its own, such as
// the migration file at start.
Bound requestBound() { return boundUntil(CurrentDeadline()); }

// Sends libpq's cancel requests for statements whose deadline passed, so
// that the server stops working on them. PQcancel waits until the server
// has read the request, which a frozen server never does: the requests go
// out from a thread of their own, and beyond a few waiting ones new ones
// are dropped (their connections are closed anyway).
class Canceller {
 public:
  static Canceller& Get() {
    // Never destroyed: its thread may be stuck in PQcancel at exit.
    static Canceller* instance = new Canceller();
    return *instance;
  }

  void Post(PGcancel* cancel) {
    {
      std::lock_guard lk(mu_);
      if (queue_.size() >= kMaxWaiting) {
        PQfreeCancel(cancel);
        return;
      }
      queue_.push_back(cancel);
    }
    cv_.notify_one();
  }

 private:
  static constexpr std::size_t kMaxWaiting = 64;

  Canceller() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    for (;;) {
      PGcancel* cancel = nullptr;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        cancel = queue_.front();
        queue_.pop_front();
      }
      char err[256];
      (void)PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PGcancel*> queue_;
};

void requestCancel(PGconn* c) {
  if (PGcancel* cancel = PQgetCancel(c)) Canceller::Get().Post(cancel);
}

Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Waits for events on the connection's socket. A deadline that passes is a
// failure; so is a socket libpq no longer has.
Error waitSocket(PGconn* c, short events, Deadline deadline, std::chrono::milliseconds budget) {
  int fd = PQsocket(c);
  if (fd < 0) return NewError(connMessage(c));
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return NewError("database did not answer within " + durationText(budget));
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return NewError(std::string("poll: ") + std::strerror(errno));
  }
}

}  // namespace

// One libpq connection with the names of the statements it has prepared.
class PgConn {
 public:
  explicit PgConn(PGconn* raw) : raw_(raw), created_(Clock::now()), last_used_(created_) {}
  ~PgConn() { PQfinish(raw_); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  PGconn* raw() const { return raw_; }
  // Broken: the server is gone, or an exchange was abandoned halfway, so what
  // arrives next on the socket would belong to an earlier statement.
  bool Broken() const { return poisoned_ || PQstatus(raw_) != CONNECTION_OK; }
  void Poison() { poisoned_ = true; }

  // Statement name to the text it was prepared with. Looked up by the
  // caller's C string, so that a statement run again costs no copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> prepared;
  Clock::time_point created() const { return created_; }
  Clock::time_point last_used() const { return last_used_; }
  void Touch() { last_used_ = Clock::now(); }
  bool reused = false;

 private:
  PGconn* raw_;
  Clock::time_point created_;
  Clock::time_point last_used_;
  bool poisoned_ = false;
};

namespace {

struct Exchange {
  Result<Rows> result;
  // True when the failure happened before the server could have run the
  // statement (nothing of it was handed to the connection).
  bool not_sent = false;
  std::string command_tag;  // of the last result, e.g. "COMMIT"
};

// Sends one request (what send() queues), flushes it and reads every result.
// The last successful result is kept; the first error wins over it. With a
// deadline the whole exchange is bounded, and a connection left halfway is
// poisoned.
template <typename Send>
Exchange exchange(PgConn& conn, const Send& send, Deadline deadline, std::chrono::milliseconds budget) {
  PGconn* c = conn.raw();
  if (send(c) == 0) return {Fail(NewError(connMessage(c))), true, {}};
  auto abandon = [&](Error err) {
    // The server may still be running the statement: ask it to stop.
    if (deadline && Clock::now() >= *deadline) requestCancel(c);
    conn.Poison();
    return Exchange{Fail(std::move(err)), false, {}};
  };
  for (;;) {
    int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) return abandon(NewError(connMessage(c)));
    if (Error err = waitSocket(c, POLLIN | POLLOUT, deadline, budget)) return abandon(err);
    if (PQconsumeInput(c) == 0) return abandon(NewError(connMessage(c)));
  }
  Error first_err;
  std::shared_ptr<void> keep;
  std::string command_tag;
  bool lost = false;
  for (;;) {
    while (PQisBusy(c) != 0) {
      if (Error err = waitSocket(c, POLLIN, deadline, budget)) return abandon(err);
      if (PQconsumeInput(c) == 0) {
        // The server may have said why before closing: PQgetResult hands
        // that over as an error result.
        lost = true;
        break;
      }
    }
    PGresult* r = PQgetResult(c);
    if (r == nullptr) break;
    switch (PQresultStatus(r)) {
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        if (!first_err) first_err = resultError(r, c);
        PQclear(r);
        break;
      case PGRES_COPY_IN:
        PQclear(r);
        PQputCopyEnd(c, "COPY FROM STDIN is not supported");
        break;
      case PGRES_COPY_OUT: {
        PQclear(r);
        char* buf = nullptr;
        while (PQgetCopyData(c, &buf, 0) > 0) PQfreemem(buf);
        if (!first_err) first_err = NewError("COPY TO STDOUT is not supported");
        break;
      }
      default:
        command_tag = PQcmdStatus(r);
        keep = std::shared_ptr<void>(r, [](void* p) { PQclear(static_cast<PGresult*>(p)); });
        break;
    }
  }
  if (!first_err && (lost || PQstatus(c) == CONNECTION_BAD)) first_err = NewError(connMessage(c));
  // A server that has become read-only (a standby, or a primary demoted in a
  // fail-over) refuses every write from now on: the connection is retired,
  // and the next one goes wherever libpq's host list and
  // target_session_attrs find a writable server.
  if (first_err && SQLState(first_err) == "25006") conn.Poison();
  if (first_err) return {Fail(first_err), false, {}};
  return {Rows(std::move(keep)), false, std::move(command_tag)};
}

// Runs text over the simple-query protocol.
Exchange simpleQuery(PgConn& conn, const std::string& sql, const Bound& bound) {
  return exchange(
      conn, [&](PGconn* c) { return PQsendQuery(c, sql.c_str()); }, bound.at, bound.budget);
}

// Prepares st on the connection unless it already has it, then executes it.
// A statement without a name goes through the unnamed statement every time.
Exchange runStatement(PgConn& conn, const Statement& st, const PgParams& params, const Bound& bound) {
  // Values travel as C strings: a NUL byte would silently cut the value
  // short, so that "a\0b" were stored or looked up as "a". No text column
  // can hold one anyway.
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i] && params[i]->find('\0') != std::string::npos) {
      return {Fail(NewError("parameter $" + std::to_string(i + 1) + " contains a NUL byte")), true, {}};
    }
  }
  const char* name = st.name != nullptr ? st.name : "";
  std::string_view name_view(name);
  auto known = name_view.empty() ? conn.prepared.end() : conn.prepared.find(name_view);
  if (known != conn.prepared.end() && known->second != st.sql) {
    // Two statements sharing a name would otherwise silently run each
    // other's text, depending on which one a connection saw first.
    return {Fail(NewError("statement name \"" + std::string(name_view) + "\" is already used for another statement")),
            true,
            {}};
  }
  if (known == conn.prepared.end()) {
    Exchange prep = exchange(
        conn, [&](PGconn* c) { return PQsendPrepare(c, name, st.sql, 0, nullptr); }, bound.at, bound.budget);
    if (!prep.result) {
      // The statement itself never ran, whatever happened to the prepare.
      prep.not_sent = true;
      return prep;
    }
    if (!name_view.empty()) conn.prepared.emplace(name_view, st.sql);
  }
  // Statements take a handful of parameters: those fit on the stack.
  constexpr size_t kInline = 16;
  const char* inline_values[kInline];
  std::vector<const char*> heap_values;
  const char** values = inline_values;
  if (params.size() > kInline) {
    heap_values.resize(params.size());
    values = heap_values.data();
  }
  for (size_t i = 0; i < params.size(); ++i) values[i] = params[i] ? params[i]->c_str() : nullptr;
  return exchange(
      conn,
      [&](PGconn* c) {
        return PQsendQueryPrepared(c, name, static_cast<int>(params.size()), values, nullptr, nullptr, 0);
      },
      bound.at, bound.budget);
}

Result<Rows> firstRow(Result<Rows> rows) {
  if (rows && rows->Size() == 0) return Fail(ErrNoRows);
  return rows;
}

}  // namespace

// The pool itself: idle connections, the count of open ones, and the
// condition variable that callers wait on when the bound is reached.
class PoolCore {
 public:
  explicit PoolCore(internal::ConnSettings settings) : settings_(std::move(settings)) {}

  ~PoolCore() {
    std::lock_guard lk(mu_);
    idle_.clear();
  }

  const PoolOptions& options() const { return settings_.options; }

  PoolStats Stats() {
    std::lock_guard lk(mu_);
    return PoolStats{settings_.options.max_conns, open_, static_cast<int>(idle_.size()), waiting_, connect_failures_};
  }

  // A healthy connection, reused or new. The deadline bounds both the wait
  // for a free slot and the connection attempt.
  Result<std::unique_ptr<PgConn>> Acquire(Deadline deadline, std::chrono::milliseconds budget) {
    Clock::time_point wait_until = Clock::now() + kAcquireWait;
    if (deadline) wait_until = std::min(wait_until, *deadline);
    std::unique_lock lk(mu_);
    for (;;) {
      if (!idle_.empty()) {
        std::unique_ptr<PgConn> conn = std::move(idle_.back());
        idle_.pop_back();
        lk.unlock();
        if (usable(*conn)) {
          conn->reused = true;
          return conn;
        }
        conn.reset();
        lk.lock();
        --open_;
        continue;
      }
      if (open_ < settings_.options.max_conns) {
        ++open_;
        lk.unlock();
        auto conn = connect(deadline, budget);
        if (!conn) {
          lk.lock();
          --open_;
          ++connect_failures_;
          bool wake = waiting_ > 0;
          lk.unlock();
          if (wake) cv_.notify_one();
        }
        return conn;
      }
      ++waiting_;
      std::cv_status woke = cv_.wait_until(lk, wait_until);
      --waiting_;
      if (woke == std::cv_status::timeout && idle_.empty() && open_ >= settings_.options.max_conns) {
        if (deadline && *deadline <= wait_until) {
          return Fail(NewError("database did not answer within " + durationText(budget)));
        }
        return Fail(NewError("timed out after " + durationText(kAcquireWait) +
                             " waiting for a free database connection (" + std::to_string(settings_.options.max_conns) +
                             " in use)"));
      }
    }
  }

  // Takes a connection back. A broken one, one left inside a transaction or
  // one past its lifetime is closed instead, which frees its slot.
  void Release(std::unique_ptr<PgConn> conn) {
    if (!conn) return;
    bool keep = !conn->Broken() && PQtransactionStatus(conn->raw()) == PQTRANS_IDLE && !expired(*conn);
    if (keep) {
      conn->Touch();
    } else {
      conn.reset();
    }
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (keep) {
        idle_.push_back(std::move(conn));
      } else {
        --open_;
      }
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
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
    if (idle_limit.count() > 0 && Clock::now() - conn.last_used() >= idle_limit) {
      std::lock_guard lk(mu_);
      if (open_ > settings_.options.min_conns) return false;
    }
    if (conn.Broken()) return false;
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
      short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (Error err = waitSocket(raw, events, limit, own_budget)) {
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
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  int open_ = 0;     // idle, borrowed and being connected
  int waiting_ = 0;  // callers blocked on cv_: nobody to wake when zero
  std::uint64_t connect_failures_ = 0;
};

struct PgPool::Impl {
  explicit Impl(internal::ConnSettings s) : core(std::move(s)) {}
  PoolCore core;
};

// ---- parameters and errors ----

PgParam Param(const UUID& id) { return ToString(id); }
PgParam Param(Time t) { return FormatRFC3339(t); }
PgParam Param(bool b) { return std::string(b ? "true" : "false"); }
PgParam Param(std::string s) { return s; }
PgParam Param(const std::optional<Time>& t) { return t ? Param(*t) : std::nullopt; }
PgParam Param(const std::optional<UUID>& id) { return id ? Param(*id) : std::nullopt; }
PgParam Param(const std::optional<std::string>& s) { return s; }

std::string SQLState(const Error& err) {
  const PgError* pe = As<PgError>(err);
  return pe != nullptr ? pe->SQLState() : std::string();
}

const Error ErrNoRows = NewError("no rows in result set");

// ---- Rows ----

namespace {

const PGresult* res(const std::shared_ptr<void>& p) { return static_cast<const PGresult*>(p.get()); }

}  // namespace

Rows::Rows(std::shared_ptr<void> result) : result_(std::move(result)) {}

int Rows::Size() const { return result_ ? PQntuples(res(result_)) : 0; }

long long Rows::AffectedRows() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(const_cast<PGresult*>(res(result_)));
  return n != nullptr && *n != '\0' ? std::atoll(n) : 0;
}

bool Rows::IsNull(int row, int col) const { return !result_ || PQgetisnull(res(result_), row, col) != 0; }

std::string_view Rows::Text(int row, int col) const {
  if (!result_) return {};
  const PGresult* r = res(result_);
  if (row < 0 || row >= PQntuples(r) || col < 0 || col >= PQnfields(r)) return {};
  return std::string_view(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

namespace {

Error cellError(const Rows& rows, int row, int col, const char* kind) {
  if (row < 0 || row >= rows.Size()) return NewError("row " + std::to_string(row) + " out of range");
  if (rows.IsNull(row, col))
    return NewError(std::string("cannot read NULL as ") + kind + " in column " + std::to_string(col));
  return NewError(std::string("cannot parse \"") + std::string(rows.Text(row, col)) + "\" as " + kind + " in column " +
                  std::to_string(col));
}

}  // namespace

Result<UUID> Rows::GetUUID(int row, int col) const {
  if (!IsNull(row, col)) {
    if (auto id = ParseUUID(Text(row, col))) return *id;
  }
  return Fail(cellError(*this, row, col, "uuid"));
}

Result<Time> Rows::GetTime(int row, int col) const {
  if (!IsNull(row, col)) {
    if (auto t = ParsePgTimestamp(Text(row, col))) return *t;
  }
  return Fail(cellError(*this, row, col, "time"));
}

Result<std::optional<Time>> Rows::GetOptTime(int row, int col) const {
  if (row >= 0 && row < Size() && IsNull(row, col)) return std::optional<Time>();
  ASSIGN_OR_RETURN(Time t, GetTime(row, col));
  return std::optional<Time>(t);
}

Result<bool> Rows::GetBool(int row, int col) const {
  if (!IsNull(row, col)) {
    std::string_view v = Text(row, col);
    if (v == "t") return true;
    if (v == "f") return false;
  }
  return Fail(cellError(*this, row, col, "boolean"));
}

std::optional<std::string> Rows::GetOptText(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  return std::string(Text(row, col));
}

// ---- PgPool ----

PgPool::PgPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgPool::~PgPool() = default;

Result<std::shared_ptr<PgPool>> PgPool::Create(std::string_view conninfo) {
  int cores = static_cast<int>(UsableCPUs());
  ASSIGN_OR_RETURN(internal::ConnSettings settings, internal::ParseConnSettings(conninfo, std::max(4, cores)));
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
// before the statement reached the server is replaced once; any other
// failure is the caller's, since the statement may have run.
template <typename Op>
Result<Rows> onPooledConn(PoolCore& core, const Bound& bound, const Op& op) {
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(std::unique_ptr<PgConn> conn, core.Acquire(bound.at, bound.budget));
    Exchange ex = op(*conn);
    bool retry = !ex.result && ex.not_sent && conn->reused && conn->Broken() && attempt == 0;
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

// ---- Transaction ----

struct Transaction::Impl {
  std::shared_ptr<PgPool> pool;  // keeps the pool alive while the connection is out
  PoolCore* core = nullptr;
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
  impl_->core->Release(std::move(impl_->conn));
}

Result<Transaction> PgPool::Begin() {
  static const std::string kBegin = "BEGIN";
  for (int attempt = 0;; ++attempt) {
    const Bound bound = statementBound();
    ASSIGN_OR_RETURN(std::unique_ptr<PgConn> conn, impl_->core.Acquire(bound.at, bound.budget));
    Exchange ex = simpleQuery(*conn, kBegin, bound);
    if (ex.result) {
      auto impl = std::make_unique<Transaction::Impl>();
      impl->pool = shared_from_this();
      impl->core = &impl_->core;
      impl->conn = std::move(conn);
      return Transaction(std::move(impl));
    }
    bool retry = ex.not_sent && conn->reused && conn->Broken() && attempt == 0;
    impl_->core.Release(std::move(conn));
    if (!retry) return Fail(ex.result.error());
  }
}

Result<Rows> Transaction::Query(const Statement& st, const PgParams& params) {
  if (!impl_ || !impl_->conn) return Fail(NewError("transaction has already ended"));
  return std::move(runStatement(*impl_->conn, st, params, statementBound()).result);
}

Result<Rows> Transaction::QueryRow(const Statement& st, const PgParams& params) { return firstRow(Query(st, params)); }

Error Transaction::Commit() {
  if (!impl_ || !impl_->conn) return NewError("transaction has already ended");
  static const std::string kCommit = "COMMIT";
  Exchange ex = simpleQuery(*impl_->conn, kCommit, statementBound());
  Error err;
  if (!ex.result) {
    err = ex.result.error();
  } else if (ex.command_tag == "ROLLBACK") {
    // COMMIT of a transaction that already failed is answered with ROLLBACK
    // and no error; the caller must not take that for success.
    err = NewError("commit unexpectedly resulted in rollback");
  }
  impl_->core->Release(std::move(impl_->conn));
  return err;
}

// ---- start-up helpers ----

Result<DB> ConnectPostgres(std::string_view url) {
  auto pool = PgPool::Create(url);
  if (!pool) return Fail(Wrap("failed to create DB: ", pool.error()));
  if (Error err = (*pool)->Ping(std::chrono::seconds(5))) return Fail(Wrap("failed to connect to DB: ", err));
  return DB{*pool};
}

namespace {

// The whole file, or why it could not be read. A directory opens but fails
// on reading, so reading is checked as well as opening.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(NewError("open " + path + ": " + std::strerror(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int saved = errno;
    ::close(fd);
    return Fail(NewError("read " + path + ": " + std::strerror(saved)));
  }
  ::close(fd);
  return text;
}

}  // namespace

Error RunMigrations(std::string_view path, PgPool& pool) {
  auto text = readFile(std::string(path));
  if (!text) return Wrap("failed to execute migrations: ", text.error());
  if (Error err = pool.ExecSimple(*text)) return Wrap("failed to execute migrations: ", err);
  return Ok();
}

}  // namespace latchkey::db
