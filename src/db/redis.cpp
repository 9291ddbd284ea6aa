#include "db/redis.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>

#include "db/redis_conn.h"
#include "util/coroutine.h"
#include "util/cpus.h"
#include "util/deadline.h"

namespace latchkey::db {
namespace {

using internal::Clock;
using internal::Deadline;
using internal::RedisConn;

std::string sha1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

int defaultPoolSize() {
  const int cores = static_cast<int>(UsableCPUs());
  return std::max(8, 2 * cores);
}

// A server that has become a replica answers writes with READONLY; its
// connections are closed so that the next ones find the new master.
bool demoted(const std::vector<RedisReply>& replies) {
  return std::ranges::any_of(
      replies, [](const RedisReply& r) { return r.type == RedisReply::Type::kError && r.str.starts_with("READONLY"); });
}

// Names each client to the threads' lookups of their lanes (see LaneOf).
std::atomic<std::uint64_t> nextClientSerial{1};

// ---------------------------------------------------------------- shared connections
//
// The coroutines of one I/O thread that have commands in flight at the
// same time share one connection, so that one write carries several
// commands, the server reads them at once and one read brings several
// replies. A caller puts its commands into the connection's output (a
// pipeline's stay together) and joins the queue; the replies come back in
// the queue's order. The first caller in the queue that still waits is the
// reader: it sends what the others put in, reads for everyone and hands out
// the replies as they come in, until its own are in; it then hands the
// reading on to the next caller, whose replies may be in already. The
// others sleep meanwhile. When the queue runs empty the connection goes
// back to the pool.
//
// A caller whose time runs out leaves its place in the queue behind: its
// replies are read and dropped when they come, so that the others stay in
// step. A failed write or read, or a reply that cannot be parsed, fails
// every caller of the connection, which is then closed. Only the reader
// touches the socket.

struct Call {
  explicit Call(size_t n) : want(n) { replies.reserve(n); }
  const size_t want;
  std::vector<RedisReply> replies;
  Error error;
  bool done = false;    // its replies, or its error, are in
  bool reader = false;  // its turn to read for the queue
  bool gone = false;    // left when its time ran out
  WaitQueue wake;
};

struct Link {
  std::unique_ptr<RedisConn> conn;          // null once closed or back in the pool
  std::deque<std::shared_ptr<Call>> queue;  // in the order of their commands
  bool demoted = false;
};

// The shared connection of one I/O thread.
struct Lane {
  std::mutex mu;               // guards the lane, its links and their calls
  std::shared_ptr<Link> link;  // the one new callers join, or null
  bool opening = false;        // a caller is getting a connection for it
};

}  // namespace

// ---------------------------------------------------------------- the pool

struct RedisClient::Impl {
  explicit Impl(RedisOptions opts)
      : options(std::move(opts)), shards(options.pool_size > 0 ? options.pool_size : defaultPoolSize()) {}

  RedisOptions options;
  std::shared_ptr<internal::TLSContext> tls;
  Error tls_error;
  internal::ConnShards<RedisConn> shards;

  std::mutex mu;             // guards sentinel_next and lanes
  size_t sentinel_next = 0;  // the sentinel that answered last
  // The shared connections, by I/O thread.
  std::unordered_map<const void*, std::unique_ptr<Lane>> lanes;
  const std::uint64_t serial = nextClientSerial.fetch_add(1);

  Result<std::unique_ptr<RedisConn>> Acquire(Deadline deadline) {
    // A connection that the server closed while it sat idle (a restart,
    // CLIENT KILL, an idle timeout) is dropped here rather than failing the
    // caller's command.
    auto conn = shards.Acquire(
        deadline, [](RedisConn& c) { return c.LooksHealthy(); }, [&] { return Dial(deadline); });
    if (!conn && Is(conn.error(), internal::ErrNoFreeConn)) {
      return Fail(NewError("redis: timed out waiting for a free connection"));
    }
    return conn;
  }

  Result<std::unique_ptr<RedisConn>> Dial(Deadline deadline) {
    if (options.transport == RedisOptions::Transport::kTLS && !tls) return Fail(tls_error);
    const Deadline by = std::min(deadline, Clock::now() + options.dial_timeout);
    if (options.sentinels.empty()) return RedisConn::Dial(options, tls, by);
    return DialMaster(by);
  }

  // Asks the sentinels where the master is, connects there and makes sure
  // the server still is the master: a sentinel's answer may predate a
  // fail-over, and writing to a replica would only earn READONLY errors.
  Result<std::unique_ptr<RedisConn>> DialMaster(Deadline by) {
    ASSIGN_OR_RETURN(RedisAddress master, AskSentinels(by));
    RedisOptions target = options;
    target.host = master.host;
    target.port = master.port;
    ASSIGN_OR_RETURN(auto conn, RedisConn::Dial(target, tls, by));
    static const std::vector<std::string> kRole{"ROLE"};
    ASSIGN_OR_RETURN(auto replies, conn->RoundTrip(std::span(&kRole, 1), by));
    const RedisReply& role = replies.front();
    if (role.type != RedisReply::Type::kArray || role.elements.empty() || role.elements.front().str != "master") {
      return Fail(NewError("redis: " + master.host + ":" + std::to_string(master.port) + ", named master \"" +
                           options.master_name + "\" by the sentinels, is not a master"));
    }
    return conn;
  }

  // Tries the sentinels in turn, starting with the one that answered last.
  Result<RedisAddress> AskSentinels(Deadline by) {
    const size_t n = options.sentinels.size();
    size_t first = 0;
    {
      std::lock_guard lock(mu);
      first = sentinel_next;
    }
    std::string failures;
    for (size_t i = 0; i < n; ++i) {
      const size_t k = (first + i) % n;
      const RedisAddress& sentinel = options.sentinels[k];
      // A sentinel that hangs must leave time for the others.
      const auto left = by - Clock::now();
      const Deadline attempt_by =
          Clock::now() + std::max<Clock::duration>(left / static_cast<long>(n - i), std::chrono::milliseconds(100));
      auto addr = AskSentinel(sentinel, std::min(by, attempt_by));
      if (addr) {
        std::lock_guard lock(mu);
        sentinel_next = k;
        return addr;
      }
      if (!failures.empty()) failures += "; ";
      failures += sentinel.host + ":" + std::to_string(sentinel.port) + ": " + ErrorText(addr.error());
    }
    return Fail(NewError("redis: no sentinel named the master \"" + options.master_name + "\" (" + failures + ")"));
  }

  Result<RedisAddress> AskSentinel(const RedisAddress& sentinel, Deadline by) {
    RedisOptions so;
    so.transport = RedisOptions::Transport::kTCP;
    so.host = sentinel.host;
    so.port = sentinel.port;
    so.username = options.sentinel_username;
    so.password = options.sentinel_password;
    ASSIGN_OR_RETURN(auto conn, RedisConn::Dial(so, nullptr, by));
    const std::vector<std::string> ask{"SENTINEL", "get-master-addr-by-name", options.master_name};
    ASSIGN_OR_RETURN(auto replies, conn->RoundTrip(std::span(&ask, 1), by));
    const RedisReply& r = replies.front();
    if (r.type == RedisReply::Type::kError) return Fail(NewError(r.str));
    if (r.type == RedisReply::Type::kNil) return Fail(NewError("unknown master"));
    if (r.type != RedisReply::Type::kArray || r.elements.size() != 2) return Fail(NewError("unexpected reply"));
    auto port = internal::ParseNonNegative(r.elements[1].str, "port");
    if (!port || *port == 0 || *port > 65535) return Fail(NewError("unexpected port in reply"));
    return RedisAddress{r.elements[0].str, *port};
  }

  void Release(std::unique_ptr<RedisConn> conn, bool reusable) {
    // Any failure may leave unread replies behind: never reuse.
    shards.Release(std::move(conn), reusable);
  }

  Result<std::vector<RedisReply>> Exchange(std::span<const std::vector<std::string>> commands,
                                           std::optional<Deadline> overall) {
    for (const auto& args : commands) {
      if (args.empty()) return Fail(NewError("redis: empty command"));
    }
    // Inside a request its deadline bounds the call as well.
    const Deadline acquire_by = CapByDeadline(overall.value_or(Clock::now() + options.dial_timeout));
    auto io_by = [&] { return CapByDeadline(overall.value_or(Clock::now() + options.io_timeout)); };
    if (const void* here = CurrentContext()) return Shared(LaneOf(here), commands, acquire_by, io_by);
    return Alone(commands, acquire_by, io_by);
  }

  // A round trip on a connection of the caller's own.
  template <typename IOBy>
  Result<std::vector<RedisReply>> Alone(std::span<const std::vector<std::string>> commands, Deadline acquire_by,
                                        const IOBy& io_by) {
    ASSIGN_OR_RETURN(auto conn, Acquire(acquire_by));
    auto replies = conn->RoundTrip(commands, io_by());
    Release(std::move(conn), replies.has_value() && !demoted(*replies));
    return replies;
  }

  // A thread keeps the lane it used last at hand, so that a command takes
  // no lock shared by all threads to find it; the serial tells a client
  // apart from an earlier one at the same address.
  Lane& LaneOf(const void* context) {
    thread_local struct {
      std::uint64_t client = 0;
      const void* context = nullptr;
      Lane* lane = nullptr;
    } last;
    if (last.client == serial && last.context == context) return *last.lane;
    std::lock_guard lock(mu);
    auto& lane = lanes[context];
    if (!lane) lane = std::make_unique<Lane>();
    last = {serial, context, lane.get()};
    return *lane;
  }

  template <typename IOBy>
  Result<std::vector<RedisReply>> Shared(Lane& lane, std::span<const std::vector<std::string>> commands,
                                         Deadline acquire_by, const IOBy& io_by) {
    std::unique_lock lock(lane.mu);
    if (!lane.link) {
      // Those that come while the connection is being found (rarely: the
      // pool mostly has one idle) go their own way.
      if (lane.opening) {
        lock.unlock();
        return Alone(commands, acquire_by, io_by);
      }
      lane.opening = true;
      lock.unlock();
      auto conn = Acquire(acquire_by);
      lock.lock();
      lane.opening = false;
      if (!conn) return Fail(conn.error());
      lane.link = std::make_shared<Link>();
      lane.link->conn = std::move(*conn);
    }
    const Deadline by = io_by();
    std::shared_ptr<Link> link = lane.link;
    RedisConn& conn = *link->conn;
    if (Error err = conn.Append(commands)) {
      if (link->queue.empty()) Settle(lane, *link);
      return Fail(err);
    }
    auto call = std::make_shared<Call>(commands.size());
    call->reader = link->queue.empty();
    link->queue.push_back(call);
    while (!call->done && !call->reader) {
      if (!call->wake.WaitUntil(lock, by) && !call->done && !call->reader) {
        call->gone = true;
        return Fail(Wrap("read: ", internal::ErrIOTimeout));
      }
    }
    if (!call->done) {
      if (Error err = Read(lock, lane, *link, *call, by)) {
        call->gone = true;
        HandOn(lane, *link);
        return Fail(err);
      }
      HandOn(lane, *link);
    }
    if (call->error) return Fail(call->error);
    return std::move(call->replies);
  }

  // The reader's loop, with lock held: hands out replies until the
  // caller's own are in. Returns an error only when the caller's time ran
  // out; any other failure fails all callers of the link, the caller too.
  Error Read(std::unique_lock<std::mutex>& lock, Lane& lane, Link& link, const Call& call, Deadline by) {
    for (;;) {
      if (Error err = Deliver(lane, link)) {
        Break(lane, link, err);
        return Ok();
      }
      if (call.done) {
        // What the others put in meanwhile goes out before the next reader
        // takes over.
        if (Error err = link.conn->Flush()) Break(lane, link, err);
        return Ok();
      }
      lock.unlock();
      Error err = link.conn->Pump(by);
      lock.lock();
      if (err && Is(err, internal::ErrIOTimeout)) return err;
      if (err) {
        Break(lane, link, err);
        return Ok();
      }
    }
  }

  // Hands the replies read so far to the callers at the front of the queue.
  Error Deliver(Lane& lane, Link& link) {
    while (!link.queue.empty()) {
      Call& front = *link.queue.front();
      while (front.replies.size() < front.want) {
        ASSIGN_OR_RETURN(auto reply, link.conn->NextReply());
        if (!reply) return Ok();
        front.replies.push_back(std::move(*reply));
      }
      if (!link.demoted && demoted(front.replies)) {
        link.demoted = true;
        Detach(lane, link);  // new callers get another connection
      }
      front.done = true;
      front.wake.NotifyOne();
      link.queue.pop_front();
    }
    return Ok();
  }

  // Fails every caller of the link with err and closes its connection.
  void Break(Lane& lane, Link& link, const Error& err) {
    Detach(lane, link);
    for (auto& call : link.queue) {
      if (call->done) continue;
      call->error = err;
      call->done = true;
      call->wake.NotifyOne();
    }
    link.queue.clear();
    if (link.conn) Release(std::move(link.conn), false);
  }

  // After the reader left: the next caller in the queue that still waits
  // reads on, else the link ends.
  void HandOn(Lane& lane, Link& link) {
    for (auto& call : link.queue) {
      if (call->gone) continue;
      call->reader = true;
      call->wake.NotifyOne();
      return;
    }
    Settle(lane, link);
  }

  // Ends a link that nobody waits on: its connection goes back to the pool
  // when no replies are owed on it and its server is still the master.
  void Settle(Lane& lane, Link& link) {
    Detach(lane, link);
    const bool owed = !link.queue.empty();
    link.queue.clear();
    if (link.conn) Release(std::move(link.conn), !owed && !link.demoted);
  }

  static void Detach(Lane& lane, const Link& link) {
    if (lane.link.get() == &link) lane.link.reset();
  }

  Result<RedisReply> One(const std::vector<std::string>& args) {
    ASSIGN_OR_RETURN(auto replies, Exchange(std::span(&args, 1), std::nullopt));
    return std::move(replies.front());
  }
};

RedisClient::RedisClient(RedisOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.transport == RedisOptions::Transport::kTLS) {
    auto tls = internal::TLSContext::Create(impl_->options.tls_insecure_skip_verify);
    if (tls) {
      impl_->tls = std::move(*tls);
    } else {
      impl_->tls_error = tls.error();  // reported by every dial
    }
  }
}

RedisClient::~RedisClient() = default;

PoolStats RedisClient::Stats() const {
  auto f = impl_->shards.Stats();
  return PoolStats{impl_->shards.MaxOpen(), f.open, f.idle, f.waiting, f.connect_failures};
}

Error RedisClient::Ping(std::chrono::milliseconds timeout) {
  static const std::vector<std::string> kPing{"PING"};
  ASSIGN_OR_RETURN(auto replies, impl_->Exchange(std::span(&kPing, 1), Clock::now() + timeout));
  const RedisReply& r = replies.front();
  if (r.type == RedisReply::Type::kError) return NewError(r.str);
  if (r.type != RedisReply::Type::kStatus || r.str != "PONG") return NewError("unexpected reply to PING");
  return Ok();
}

Result<RedisReply> RedisClient::Do(const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(auto reply, impl_->One(args));
  if (reply.type == RedisReply::Type::kError) return Fail(NewError(reply.str));
  return reply;
}

Result<std::vector<RedisReply>> RedisClient::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  if (commands.empty()) return std::vector<RedisReply>{};
  return impl_->Exchange(commands, std::nullopt);
}

Result<std::optional<std::string>> RedisClient::Get(const std::string& key) {
  ASSIGN_OR_RETURN(auto reply, Do({"GET", key}));
  if (reply.type == RedisReply::Type::kNil) return std::optional<std::string>();
  if (reply.type != RedisReply::Type::kString) return Fail(NewError("unexpected reply to GET"));
  return std::optional<std::string>(std::move(reply.str));
}

Error RedisClient::Set(const std::string& key, const std::string& value, std::chrono::milliseconds ttl) {
  std::vector<std::string> args{"SET", key, value};
  if (ttl.count() > 0) {
    if (ttl.count() % 1000 == 0) {
      args.insert(args.end(), {"EX", std::to_string(ttl.count() / 1000)});
    } else {
      args.insert(args.end(), {"PX", std::to_string(ttl.count())});
    }
  }
  ASSIGN_OR_RETURN(auto reply, Do(args));
  if (reply.type != RedisReply::Type::kStatus) return NewError("unexpected reply to SET");
  return Ok();
}

Result<long long> RedisClient::Del(const std::vector<std::string>& keys) {
  if (keys.empty()) return 0LL;
  std::vector<std::string> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  ASSIGN_OR_RETURN(auto reply, Do(args));
  if (reply.type != RedisReply::Type::kInteger) return Fail(NewError("unexpected reply to DEL"));
  return reply.integer;
}

Result<bool> RedisClient::Exists(const std::string& key) {
  ASSIGN_OR_RETURN(auto reply, Do({"EXISTS", key}));
  if (reply.type != RedisReply::Type::kInteger) return Fail(NewError("unexpected reply to EXISTS"));
  return reply.integer > 0;
}

Error RedisClient::SAdd(const std::string& key, const std::string& member) {
  ASSIGN_OR_RETURN(auto reply, Do({"SADD", key, member}));
  if (reply.type != RedisReply::Type::kInteger) return NewError("unexpected reply to SADD");
  return Ok();
}

Result<std::vector<std::string>> RedisClient::SMembers(const std::string& key) {
  ASSIGN_OR_RETURN(auto reply, Do({"SMEMBERS", key}));
  if (reply.type != RedisReply::Type::kArray) return Fail(NewError("unexpected reply to SMEMBERS"));
  std::vector<std::string> members;
  members.reserve(reply.elements.size());
  for (auto& e : reply.elements) members.push_back(std::move(e.str));
  return members;
}

Result<RedisReply> RedisClient::Eval(const std::string& script, const std::vector<std::string>& keys,
                                     const std::vector<std::string>& args) {
  auto command = [&](std::string verb, std::string body) {
    std::vector<std::string> cmd{std::move(verb), std::move(body), std::to_string(keys.size())};
    cmd.insert(cmd.end(), keys.begin(), keys.end());
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  };
  // EVALSHA spares sending the script each time; the server forgets scripts
  // on restart or SCRIPT FLUSH, hence the fallback.
  ASSIGN_OR_RETURN(auto reply, impl_->One(command("EVALSHA", sha1Hex(script))));
  if (reply.type == RedisReply::Type::kError && reply.str.starts_with("NOSCRIPT")) {
    ASSIGN_OR_RETURN(reply, impl_->One(command("EVAL", script)));
  }
  if (reply.type == RedisReply::Type::kError) return Fail(NewError(reply.str));
  return reply;
}

Result<RedisDB> ConnectRedis(std::string_view url) {
  auto options = ParseRedisURL(url);
  if (!options) return Fail(Wrap("invalid Redis URL: ", options.error()));
  auto client = std::make_shared<RedisClient>(std::move(*options));
  if (Error err = client->Ping(std::chrono::seconds(5))) return Fail(Wrap("failed to connect to Redis: ", err));
  return RedisDB{std::move(client)};
}

}  // namespace latchkey::db