#include "db/pg_exchange.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "util/deadline.h"

namespace latchkey::db::internal {
namespace {

// How long one statement may take outside a request; inside one the
// request's deadline bounds it.
constexpr std::chrono::seconds kStatementBound{30};

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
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

}  // namespace

std::string connMessage(PGconn* c) {
  std::string text = c != nullptr ? trimRight(PQerrorMessage(c)) : std::string();
  return text.empty() ? std::string("database connection failed") : text;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

Bound boundUntil(Deadline at) {
  if (!at) return {};
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now());
  return {at, std::max(left, std::chrono::milliseconds(0))};
}

Bound statementBound() { return boundUntil(CapByDeadline(Clock::now() + kStatementBound)); }

Bound requestBound() { return boundUntil(CurrentDeadline()); }

Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Error waitSocket(PgConn& conn, Want want, Deadline deadline, std::chrono::milliseconds budget) {
  PGconn* c = conn.raw();
  int fd = PQsocket(c);
  if (fd < 0) return NewError(connMessage(c));
  int error = 0;
  switch (conn.watch.Wait(fd, want, deadline, &error)) {
    case Readiness::kReady:
      return Ok();
    case Readiness::kTimedOut:
      return NewError("database did not answer within " + durationText(budget));
    case Readiness::kFailed:
      break;
  }
  return NewError(std::string("poll: ") + std::strerror(error));
}
namespace {

// What the results of one query came to: the last successful one is kept,
// the first error wins over it.
struct Collected {
  Error first_err;
  std::shared_ptr<void> keep;
  std::string command_tag;
};

// The first error of r's kind, or r kept as the query's outcome.
void collect(PGresult* r, PGconn* c, Collected& out) {
  switch (PQresultStatus(r)) {
    case PGRES_FATAL_ERROR:
    case PGRES_BAD_RESPONSE:
    case PGRES_NONFATAL_ERROR:
      if (!out.first_err) out.first_err = resultError(r, c);
      PQclear(r);
      break;
    case PGRES_PIPELINE_ABORTED:
      if (!out.first_err) out.first_err = NewError("not run: an earlier statement of its batch failed");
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
      if (!out.first_err) out.first_err = NewError("COPY TO STDOUT is not supported");
      break;
    }
    default:
      out.command_tag = PQcmdStatus(r);
      out.keep = std::shared_ptr<void>(r, [](void* p) { PQclear(static_cast<PGresult*>(p)); });
      break;
  }
}

// One exchange with the server: what was queued goes out, and the results
// of `queries` queries are read (in pipeline mode also the batch's end).
// With a deadline the whole exchange is bounded, and a connection left
// halfway is poisoned.
class Conversation {
 public:
  Conversation(PgConn& conn, Deadline deadline, std::chrono::milliseconds budget)
      : conn_(conn), c_(conn.raw()), deadline_(deadline), budget_(budget) {}

  // Flushes what was queued; false (with the error in *err) when the
  // exchange was abandoned.
  bool Flush(Error* err) {
    for (;;) {
      int f = PQflush(c_);
      if (f == 0) return true;
      if (f < 0) return abandon(NewError(connMessage(c_)), err);
      if (Error e = waitSocket(conn_, Want::kReadOrWrite, deadline_, budget_)) return abandon(e, err);
      if (PQconsumeInput(c_) == 0) return abandon(NewError(connMessage(c_)), err);
    }
  }

  // Reads one query's results up to the null that ends them; false when
  // the exchange was abandoned (the error in *err).
  bool Read(Collected& out, Error* err) {
    for (;;) {
      if (!ready(err)) return false;
      PGresult* r = PQgetResult(c_);
      if (r == nullptr) return true;
      collect(r, c_, out);
      if (lost_) {
        // libpq hands over what the server said before it closed, then
        // stops: there is no null to wait for.
        if (PQstatus(c_) == CONNECTION_BAD) return true;
      }
    }
  }

  // Reads the end of a pipelined batch; false as Read.
  bool ReadSync(Error* err) {
    if (!ready(err)) return false;
    PGresult* r = PQgetResult(c_);
    if (r == nullptr) return true;
    const bool synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (!synced) conn_.Poison();
    return true;
  }

  bool Lost() const { return lost_ || PQstatus(c_) == CONNECTION_BAD; }

 private:
  // Waits until libpq has the next result whole (or the connection ended).
  bool ready(Error* err) {
    while (!lost_ && PQisBusy(c_) != 0) {
      if (Error e = waitSocket(conn_, Want::kRead, deadline_, budget_)) return abandon(e, err);
      // The server may have said why before closing: PQgetResult hands
      // that over as an error result.
      if (PQconsumeInput(c_) == 0) lost_ = true;
    }
    return true;
  }

  bool abandon(Error e, Error* err) {
    // The server may still be running the statement: ask it to stop.
    if (deadline_ && Clock::now() >= *deadline_) requestCancel(c_);
    conn_.Poison();
    *err = std::move(e);
    return false;
  }

  PgConn& conn_;
  PGconn* c_;
  Deadline deadline_;
  std::chrono::milliseconds budget_;
  bool lost_ = false;
};

// A failure that ends the use of a connection for writes: a server that
// has become read-only (a standby, or a primary demoted in a fail-over)
// refuses every write from now on, so the connection is retired, and the
// next one goes wherever libpq's host list and target_session_attrs find a
// writable server.
void retireIfReadOnly(PgConn& conn, const Error& err) {
  if (err && SQLState(err) == "25006") conn.Poison();
}

// Sends one request (what send() queues), flushes it and reads every result.
template <typename Send>
Exchange exchange(PgConn& conn, const Send& send, Deadline deadline, std::chrono::milliseconds budget) {
  PGconn* c = conn.raw();
  if (send(c) == 0) return {Fail(NewError(connMessage(c))), true, {}};
  Conversation talk(conn, deadline, budget);
  Error err;
  Collected got;
  if (!talk.Flush(&err) || !talk.Read(got, &err)) return Exchange{Fail(std::move(err)), false, {}};
  if (!got.first_err && talk.Lost()) got.first_err = NewError(connMessage(c));
  retireIfReadOnly(conn, got.first_err);
  if (got.first_err) return {Fail(got.first_err), false, {}};
  return {Rows(std::move(got.keep)), false, std::move(got.command_tag)};
}

// A statement's parameters as libpq takes them, or the error of one it
// cannot carry. Values travel as C strings: a NUL byte would silently cut
// the value short, so that "a\0b" were stored or looked up as "a". No text
// column can hold one anyway.
class Values {
 public:
  explicit Values(const PgParams& params) {
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i] && params[i]->find('\0') != std::string::npos) {
        error_ = NewError("parameter $" + std::to_string(i + 1) + " contains a NUL byte");
        return;
      }
    }
    // Statements take a handful of parameters: those fit on the stack.
    if (params.size() > kInline) heap_.resize(params.size());
    const char** values = data();
    for (size_t i = 0; i < params.size(); ++i) values[i] = params[i] ? params[i]->c_str() : nullptr;
    count_ = static_cast<int>(params.size());
  }
  const Error& error() const { return error_; }
  const char** data() { return heap_.empty() ? inline_ : heap_.data(); }
  int count() const { return count_; }

 private:
  static constexpr size_t kInline = 16;
  const char* inline_[kInline];
  std::vector<const char*> heap_;
  int count_ = 0;
  Error error_;
};

// Whether conn has st prepared; an error when it has another statement
// under st's name, since two statements sharing a name would otherwise
// silently run each other's text, depending on which one a connection saw
// first.
Result<bool> knowsStatement(const PgConn& conn, const Statement& st) {
  if (st.name == nullptr || *st.name == '\0') return false;
  auto known = conn.prepared.find(std::string_view(st.name));
  if (known == conn.prepared.end()) return false;
  if (known->second != st.sql) {
    return Fail(NewError("statement name \"" + std::string(st.name) + "\" is already used for another statement"));
  }
  return true;
}

}  // namespace

Exchange simpleQuery(PgConn& conn, const std::string& sql, const Bound& bound) {
  return exchange(
      conn, [&](PGconn* c) { return PQsendQuery(c, sql.c_str()); }, bound.at, bound.budget);
}

Exchange runStatement(PgConn& conn, const Statement& st, const PgParams& params, const Bound& bound) {
  Values values(params);
  if (values.error()) return {Fail(values.error()), true, {}};
  auto known = knowsStatement(conn, st);
  if (!known) return {Fail(known.error()), true, {}};
  const char* name = st.name != nullptr ? st.name : "";
  if (!*known) {
    Exchange prep = exchange(
        conn, [&](PGconn* c) { return PQsendPrepare(c, name, st.sql, 0, nullptr); }, bound.at, bound.budget);
    if (!prep.result) {
      // The statement itself never ran, whatever happened to the prepare.
      prep.not_sent = true;
      return prep;
    }
    if (*name != '\0') conn.prepared.emplace(name, st.sql);
  }
  return exchange(
      conn, [&](PGconn* c) { return PQsendQueryPrepared(c, name, values.count(), values.data(), nullptr, nullptr, 0); },
      bound.at, bound.budget);
}

Batch runBatch(PgConn& conn, std::span<const Call> calls, const Bound& bound) {
  PGconn* c = conn.raw();
  Batch out;
  auto fail = [&](Error err) {
    if (!out.failure) out.failure = std::move(err);
    return std::move(out);
  };
  std::vector<Values> values;
  values.reserve(calls.size());
  for (const Call& call : calls) {
    values.emplace_back(*call.params);
    if (values.back().error()) return fail(values.back().error());
    if (auto known = knowsStatement(conn, *call.st); !known) return fail(known.error());
  }
  if (PQenterPipelineMode(c) != 1) return fail(NewError(connMessage(c)));
  // Each call is one query, and a statement the connection has not
  // prepared yet is prepared just before it: what is read back is, in
  // order, the prepare's outcome (its statement named) or a query's.
  std::vector<const Statement*> replies;
  bool queued = true;
  for (size_t i = 0; i < calls.size() && queued; ++i) {
    const Statement& st = *calls[i].st;
    const char* name = st.name != nullptr ? st.name : "";
    if (*name == '\0') {
      queued = PQsendQueryParams(c, st.sql, values[i].count(), nullptr, values[i].data(), nullptr, nullptr, 0) == 1;
      replies.push_back(nullptr);
      continue;
    }
    const bool preparing = std::any_of(replies.begin(), replies.end(), [&](const Statement* p) { return p == &st; });
    if (!preparing && !*knowsStatement(conn, st)) {
      queued = PQsendPrepare(c, name, st.sql, 0, nullptr) == 1;
      replies.push_back(&st);
      if (!queued) break;
    }
    queued = PQsendQueryPrepared(c, name, values[i].count(), values[i].data(), nullptr, nullptr, 0) == 1;
    replies.push_back(nullptr);
  }
  if (!queued || PQpipelineSync(c) != 1) {
    // Nothing went out unless libpq flushed part of a large batch: the
    // connection is not used again either way.
    conn.Poison();
    out.not_sent = true;
    return fail(NewError(connMessage(c)));
  }
  Conversation talk(conn, bound.at, bound.budget);
  Error err;
  if (!talk.Flush(&err)) return fail(std::move(err));
  for (const Statement* prepared : replies) {
    Collected got;
    if (!talk.Read(got, &err)) return fail(std::move(err));
    if (!got.first_err && talk.Lost()) got.first_err = NewError(connMessage(c));
    retireIfReadOnly(conn, got.first_err);
    if (got.first_err && !out.failure) out.failure = got.first_err;
    if (talk.Lost()) return out;
    if (prepared != nullptr) {
      // A prepared statement stays, whatever becomes of the transaction.
      if (!got.first_err) conn.prepared.emplace(prepared->name, prepared->sql);
    } else if (!out.failure) {
      out.rows.emplace_back(std::move(got.keep));
    }
  }
  if (!talk.ReadSync(&err)) return fail(std::move(err));
  if (PQexitPipelineMode(c) != 1) conn.Poison();
  return out;
}

bool retryElsewhere(const Exchange& ex, const PgConn& conn) {
  if (ex.result || !conn.reused || !conn.Broken()) return false;
  return ex.not_sent || SQLState(ex.result.error()).starts_with("57P");
}

Result<Rows> firstRow(Result<Rows> rows) {
  if (rows && rows->Size() == 0) return Fail(ErrNoRows);
  return rows;
}

}  // namespace latchkey::db::internal
