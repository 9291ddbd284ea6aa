// One Redis connection: a non-blocking socket (TCP, TLS over TCP, or a unix
// socket) waited on against deadlines, and hiredis's reply reader. It is
// used either for one round trip at a time, or as a pipe that several
// callers write into while one of them reads the replies for all (Append,
// Flush, Pump, NextReply). Every failure it reports leaves the connection
// unusable; the pool discards it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn_shards.h"
#include "db/redis.h"
#include "util/error.h"

typedef struct ssl_ctx_st SSL_CTX;  // NOLINT(modernize-use-using)
struct redisReply;

namespace latchkey::db::internal {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// What a wait that ran out of time fails with, wrapped in what it waited
// for ("read: i/o timeout").
inline const Error ErrIOTimeout = NewError("i/o timeout");

// The TLS settings shared by all connections of one client.
class TLSContext {
 public:
  static Result<std::shared_ptr<TLSContext>> Create(bool skip_verify);
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;
  SSL_CTX* Get() const { return ctx_; }
  bool SkipVerify() const { return skip_verify_; }

 private:
  TLSContext(SSL_CTX* ctx, bool skip_verify) : ctx_(ctx), skip_verify_(skip_verify) {}
  SSL_CTX* ctx_;
  bool skip_verify_;
};

// A reply of hiredis's reader as the client hands it on.
RedisReply ConvertReply(const redisReply* r);

class RedisConn : public PooledConn {
 public:
  // Connects, then authenticates and selects the database when the options ask
  // for it. tls is required for the TLS transport.
  static Result<std::unique_ptr<RedisConn>> Dial(const RedisOptions& options, const std::shared_ptr<TLSContext>& tls,
                                                 Deadline deadline);
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // Writes all commands at once, then reads one reply per command.
  Result<std::vector<RedisReply>> RoundTrip(std::span<const std::vector<std::string>> commands, Deadline deadline);

  // The pipe. Append formats commands onto the output buffer; Flush sends
  // of it what the socket takes now, never waiting; Pump sends, then waits
  // until the socket can be read (or written, while output is still
  // pending) and reads and sends what it can; NextReply takes the next
  // complete reply read so far, nullopt when there is none yet.
  [[nodiscard]] Error Append(std::span<const std::vector<std::string>> commands);
  [[nodiscard]] Error Flush();
  [[nodiscard]] Error Pump(Deadline deadline);
  Result<std::optional<RedisReply>> NextReply();

  // False when the peer has closed the connection or sent something nobody
  // asked for while it sat idle; the socket is looked at unless the
  // connection is Trusted().
  bool LooksHealthy();

 private:
  RedisConn();
  [[nodiscard]] Error Connect(const RedisOptions& options, const std::shared_ptr<TLSContext>& tls, Deadline deadline);
  [[nodiscard]] Error HandshakeTLS(const std::string& host, bool skip_verify, Deadline deadline);
  [[nodiscard]] Error WriteAll(std::string_view data, Deadline deadline);
  // fresh: nothing has been read since the request went out, so the answer
  // cannot be there yet and the socket is waited on before reading.
  Result<RedisReply> ReadReply(Deadline deadline, bool fresh);
  // Reads what is available (at least one byte) into the reply reader;
  // without a deadline, what the socket holds now if anything, never
  // waiting.
  [[nodiscard]] Error Fill(std::optional<Deadline> deadline, bool wait_first);
  [[nodiscard]] Error Wait(Want want, Deadline deadline);

  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace latchkey::db::internal
