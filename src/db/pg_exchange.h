// The exchange with one libpq connection: a statement or a simple query
// sent, flushed and read to its end against a deadline, with the server asked
// to cancel a statement whose deadline passed. Used by the pool and by
// transactions; not part of the public PostgreSQL interface (db/pg.h).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/conn_shards.h"
#include "db/pg.h"
#include "util/coroutine.h"
#include "util/error.h"

namespace latchkey::db {

namespace internal {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// The bound of one store call: when it must end, and how long that was when
// the call began (for the error text).
struct Bound {
  Deadline at;
  std::chrono::milliseconds budget{};
};

Bound boundUntil(Deadline at);
// A statement's bound: the request's deadline, a fixed bound outside one.
Bound statementBound();
// The request's deadline alone: for work with no bound of its own, such as
// the migration file at start.
Bound requestBound();
Deadline earliest(Deadline a, Deadline b);

std::string connMessage(PGconn* c);
std::string durationText(std::chrono::milliseconds d);

}  // namespace internal

// One libpq connection with the names of the statements it has prepared.
class PgConn : public internal::PooledConn {
 public:
  explicit PgConn(PGconn* raw) : raw_(raw), created_(internal::Clock::now()) {}
  ~PgConn() {
    watch.Forget();  // before the socket closes
    PQfinish(raw_);
  }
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
  internal::Clock::time_point created() const { return created_; }
  SocketWatch watch;

 private:
  PGconn* raw_;
  internal::Clock::time_point created_;
  bool poisoned_ = false;
};

namespace internal {

// Waits for the connection's socket; in a coroutine through its I/O
// thread's reactor. A deadline that passes is a failure; so is a socket
// libpq no longer has.
[[nodiscard]] Error waitSocket(PgConn& conn, Want want, Deadline deadline, std::chrono::milliseconds budget);

struct Exchange {
  Result<Rows> result;
  // True when the failure happened before the server could have run the
  // statement (nothing of it was handed to the connection).
  bool not_sent = false;
  std::string command_tag;  // of the last result, e.g. "COMMIT"
};

// Runs text over the simple-query protocol.
Exchange simpleQuery(PgConn& conn, const std::string& sql, const Bound& bound);
// Prepares st on the connection unless it already has it, then executes it.
// A statement without a name goes through the unnamed statement every time.
Exchange runStatement(PgConn& conn, const Statement& st, const PgParams& params, const Bound& bound);
// One statement of a batch with its parameters.
struct Call {
  const Statement* st;
  const PgParams* params;
};

struct Batch {
  std::vector<Rows> rows;  // of each call in order, up to the first failure
  Error failure;           // the first failure
  bool not_sent = false;   // nothing of the batch reached the server
};

// Sends the calls at once in pipeline mode, with statements the connection
// has not prepared yet prepared on the way, and reads every result: one
// round trip. The server skips the calls after a failing one.
Batch runBatch(PgConn& conn, std::span<const Call> calls, const Bound& bound);

// Whether a statement that failed with ex on conn can go again on another
// connection: conn was reused and is broken, and the statement either never
// reached the server or was ended with its session by the server (operator
// intervention, a shutdown), which rolls back whatever it did. A connection
// that died while idle fails its next statement so.
bool retryElsewhere(const Exchange& ex, const PgConn& conn);
// ErrNoRows for a result without rows.
Result<Rows> firstRow(Result<Rows> rows);

}  // namespace internal
}  // namespace latchkey::db
