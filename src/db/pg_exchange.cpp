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
    if (Error err = waitSocket(conn, Want::kReadOrWrite, deadline, budget)) return abandon(err);
    if (PQconsumeInput(c) == 0) return abandon(NewError(connMessage(c)));
  }
  Error first_err;
  std::shared_ptr<void> keep;
  std::string command_tag;
  bool lost = false;
  for (;;) {
    while (PQisBusy(c) != 0) {
      if (Error err = waitSocket(conn, Want::kRead, deadline, budget)) return abandon(err);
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

}  // namespace

Exchange simpleQuery(PgConn& conn, const std::string& sql, const Bound& bound) {
  return exchange(
      conn, [&](PGconn* c) { return PQsendQuery(c, sql.c_str()); }, bound.at, bound.budget);
}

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

}  // namespace latchkey::db::internal
