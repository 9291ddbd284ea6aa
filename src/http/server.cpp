#include "http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/cpus.h"
#include "util/deadline.h"

namespace latchkey::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::size_t Cores() { return UsableCPUs(); }

struct HostPort {
  std::string host;
  unsigned short port = 0;
};

Result<HostPort> SplitHostPort(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(NewError("address " + std::string(addr) + ": missing port in address"));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Fail(NewError("address " + std::string(addr) + ": missing ']' in address"));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(NewError("address " + std::string(addr) + ": too many colons in address"));
  }
  unsigned int value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || ptr != port.data() + port.size() || value > 65535) {
    return Fail(NewError("address " + std::string(addr) + ": invalid port"));
  }
  return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

// The peer in the plain form the rest of the service compares: IPv4 clients
// of a dual-stack socket appear as IPv4.
std::string PeerIP(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

// A body that must be empty (1xx, 204, 304) carries no Content-Length either;
// every other response gets one.
void Finish(Response& res, bool head) {
  const unsigned status = res.result_int();
  if (status / 100 == 1 || status == 204 || status == 304) {
    res.body().clear();
    res.erase(beast_http::field::content_length);
    res.chunked(false);
    return;
  }
  res.prepare_payload();
  if (head) {
    // The answer to HEAD announces the length of the body it leaves out.
    const auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
}

// The threads that run the middleware chains. A worker that runs out of
// work keeps looking for a short while before it sleeps: under load the next
// request is usually there by then, and handing it over costs no wake-up.
// Join runs what is queued, then ends the threads.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t count) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task unless limit tasks are waiting already; false when refused.
  bool Post(Task task, std::size_t limit) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= limit) return false;
      queue_.push_back(std::move(task));
      queued_.store(queue_.size(), std::memory_order_release);
      // A spinning worker takes the task itself; wake a sleeper only for
      // tasks that no spinner will pick up.
      wake = sleeping_ > 0 && queue_.size() > spinning_.load(std::memory_order_acquire);
    }
    if (wake) cv_.notify_one();
    return true;
  }

  void Join() {
    {
      std::lock_guard lock(mu_);
      if (joined_) return;
      joined_ = true;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  // Enough to bridge the gap between two requests of a busy server, short
  // enough not to matter to an idle one.
  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr std::size_t kMaxSpinners = 1;

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty() && !stopping_) {
        if (spinning_.load(std::memory_order_relaxed) < kMaxSpinners) {
          spinning_.fetch_add(1, std::memory_order_acq_rel);
          lock.unlock();
          const auto until = std::chrono::steady_clock::now() + kSpin;
          for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
            Pause();
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
          }
          lock.lock();
          spinning_.fetch_sub(1, std::memory_order_acq_rel);
        }
        while (queue_.empty() && !stopping_) {
          ++sleeping_;
          cv_.wait(lock);
          --sleeping_;
        }
      }
      if (queue_.empty()) return;  // stopping, and nothing left to run
      Task task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      // More work than this worker can take: pass the wake-up on.
      const bool more = !queue_.empty() && sleeping_ > 0;
      lock.unlock();
      if (more) cv_.notify_one();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
    }
  }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> spinning_{0};
  std::size_t sleeping_ = 0;
  bool stopping_ = false;
  bool joined_ = false;
  std::vector<std::thread> threads_;
};

class Session;

// What every connection needs of its server, and the server's view of its
// connections for a graceful stop.
struct Shared {
  Shared(ServerOptions opts, const Router& r, std::size_t worker_count)
      : options(std::move(opts)),
        router(r),
        workers(worker_count),
        queue_limit(options.queue_limit == 0 ? 16 * worker_count : options.queue_limit) {}

  void Opened(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard lock(sessions_mu);
    sessions.emplace(s, std::move(w));
  }
  void Closed(Session* s) {
    {
      std::lock_guard lock(sessions_mu);
      sessions.erase(s);
    }
    if (open.fetch_sub(1) == 1 && draining.load()) drained();
  }

  ServerOptions options;
  const Router& router;
  WorkerPool workers;
  const std::size_t queue_limit;
  std::atomic<std::uint64_t> shed{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> open{0};  // sessions alive, counted from construction
  std::function<void()> drained;     // called when the last session of a drain ends
  std::mutex sessions_mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
};

}  // namespace

struct Server::Impl {
  Impl(ServerOptions opts, const Router& r)
      : shared(opts, r, opts.workers == 0 ? std::max<std::size_t>(4, 2 * Cores()) : opts.workers),
        options(shared.options) {
    // One io_context per I/O thread: a connection's events and the answers
    // posted back to it stay on one thread, so no thread has to wake another
    // to run them.
    const std::size_t n = options.io_threads == 0 ? Cores() : options.io_threads;
    for (std::size_t i = 0; i < n; ++i) {
      auto ioc = std::make_unique<asio::io_context>(1);
      guards.emplace_back(ioc->get_executor());
      contexts.push_back(std::move(ioc));
    }
    acceptor.emplace(*contexts.front());
    shared.drained = [this] { StopAll(); };
  }

  ~Impl() {
    // Requests still running finish before the connections they answer go
    // away with their io_context.
    StopAll();
    shared.workers.Join();
    // The connections still held by pending handlers go with their
    // io_context, and they report to shared as they go.
    acceptor.reset();
    guards.clear();
    for (auto& ioc : contexts) ioc.reset();
  }

  void StopAll() {
    for (auto& ioc : contexts) {
      if (ioc) ioc->stop();
    }
  }
  asio::io_context& NextContext() { return *contexts[next_context++ % contexts.size()]; }

  Error Listen();
  void Accept();
  void Fail(std::string text) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = NewError(std::move(text));
    }
    StopAll();
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::size_t next_context = 0;  // used by the accepting thread only
  Shared shared;
  const ServerOptions& options;
  std::atomic<bool> listening{false};
  std::mutex mu;
  Error failure;
};

namespace {

// One connection: reads a request, has a worker answer it, writes the answer
// and waits for the next one while keep-alive allows. All socket work runs on
// the connection's io_context, which one thread runs; the session lives as
// long as a handler holds it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& server)
      : stream_(std::move(socket)),
        server_(server),
        peer_ip_(PeerIP(stream_.socket())),
        idle_timer_(stream_.get_executor()) {
    server_.open.fetch_add(1);
  }
  ~Session() { server_.Closed(this); }

  void Start() {
    server_.Opened(this, weak_from_this());
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // A connection accepted as a stop began may already carry a request:
      // it gets the short wait that a stop gives fresh connections.
      if (self->server_.draining.load()) return self->AwaitData(kFirstRequestGrace);
      self->AwaitData(self->server_.options.read_timeout);
    });
  }

  asio::any_io_executor Executor() { return stream_.get_executor(); }

  // Part of a graceful stop, run on the connection's thread: a connection
  // that waits for a request of which no byte has arrived closes now; one
  // that is reading or handling a request finishes it first. A read begins
  // only once bytes are there, and it may already have taken them out of
  // the socket with its completion still queued, so only the wait before a
  // read counts as idle, and bytes waiting in the socket are a request that
  // has arrived. A connection that has not brought its first request yet
  // gets a moment for it: a proxy writes its request right after connecting,
  // and one closed unanswered is a request that the proxy may not send to
  // another server (a POST, say).
  void CloseIfIdle() {
    if (!awaiting_data_) return;
    beast::error_code unreadable;
    if (stream_.socket().available(unreadable) > 0) return;
    if (!served_) {
      idle_timer_.expires_after(kFirstRequestGrace);
      idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->OnIdleTimer(ec); });
      return;
    }
    Close();
  }

 private:
  // Room for a whole ordinary request in one read; taken when data arrives.
  static constexpr std::size_t kReadRoom = 4096;
  // How long a stop waits for the first request of a fresh connection.
  static constexpr std::chrono::seconds kFirstRequestGrace{3};

  // Waits until the peer sends something, without a buffer: a connection
  // that is silent holds no read memory, however many there are. The wait
  // ends the connection when timeout passes first.
  void AwaitData(std::chrono::steady_clock::duration timeout) {
    awaiting_data_ = true;
    buffer_.shrink_to_fit();
    idle_timer_.expires_after(timeout);
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->OnIdleTimer(ec); });
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->awaiting_data_ = false;
      self->DisarmIdleTimer();
      if (ec) return self->Close();
      self->ReadRequest();
    });
  }

  // The idle timer may have expired with its handler already queued when
  // data arrives: disarming moves its expiry out of reach, and a handler that
  // runs late sees that and leaves the connection alone.
  void DisarmIdleTimer() { idle_timer_.expires_at(asio::steady_timer::time_point::max()); }
  void OnIdleTimer(beast::error_code ec) {
    if (ec || idle_timer_.expiry() > asio::steady_timer::clock_type::now()) return;
    Close();
  }

  void ReadRequest() {
    if (buffer_.capacity() < kReadRoom) buffer_.reserve(kReadRoom);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_.options.header_limit, UINT32_MAX)));
    // The body limit is the route's, known once the header is in.
    parser_->body_limit(boost::none);
    stream_.expires_after(server_.options.read_timeout);
    beast_http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void WaitForNextRequest() {
    served_ = true;
    if (buffer_.size() > 0) return ReadRequest();
    if (server_.draining.load()) return Close();
    // Between requests the connection may stay idle for the idle timeout; the
    // read timeout starts with the first byte of the next request.
    AwaitData(server_.options.idle_timeout);
  }

  static bool IsDisconnect(beast::error_code ec) {
    return ec == beast_http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == beast_http::error::partial_message;
  }

  void OnHeader(beast::error_code ec) {
    if (ec == beast_http::error::header_limit) return Reject(beast_http::status::request_header_fields_too_large);
    if (ec == beast_http::error::body_limit) return Reject(beast_http::status::payload_too_large);
    if (IsDisconnect(ec)) return Close();
    if (ec) return Reject(beast_http::status::bad_request);

    const auto& req = parser_->get();
    // Without chunked as the last transfer coding the end of the body cannot
    // be found; reading on would take the body for the next request.
    if (req.find(beast_http::field::transfer_encoding) != req.end() && !parser_->chunked()) {
      return Reject(beast_http::status::bad_request);
    }
    const RouteInfo route = server_.router.Lookup(req.method_string(), req.target());
    routed_ = route.matched;
    const std::size_t limit = route.body_limit != 0 ? route.body_limit : server_.options.body_limit;
    if (auto length = parser_->content_length(); length && *length > limit) {
      return Reject(beast_http::status::payload_too_large);
    }
    parser_->body_limit(limit);  // what a chunked body may add up to
    auto expect = req.find(beast_http::field::expect);
    if (expect != req.end() && beast::iequals(expect->value(), "100-continue") && !parser_->is_done()) {
      interim_ =
          std::make_shared<beast_http::response<beast_http::empty_body>>(beast_http::status::continue_, req.version());
      beast_http::async_write(stream_, *interim_, [self = shared_from_this()](beast::error_code wec, std::size_t) {
        self->interim_.reset();
        if (wec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    stream_.expires_after(server_.options.read_timeout);
    beast_http::async_read(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == beast_http::error::body_limit) return Reject(beast_http::status::payload_too_large);
    if (IsDisconnect(ec)) return Close();
    if (ec) return Reject(beast_http::status::bad_request);
    Dispatch();
  }

  void Dispatch() {
    Request req = parser_->release();
    parser_.reset();
    const bool keep_alive = req.keep_alive();
    const unsigned version = req.version();
    stream_.expires_never();
    // A 404 or a redirect needs no store: it is answered here, never behind
    // requests that wait for a frozen store.
    if (!routed_) return Write(Respond(std::move(req)), keep_alive);
    // The chain runs on a worker so that store calls never block I/O; the
    // answer is written back on this connection's I/O thread.
    const SteadyTime deadline = std::chrono::steady_clock::now() + server_.options.request_timeout;
    const bool queued = server_.workers.Post(
        [self = shared_from_this(), req = std::move(req), keep_alive, deadline]() mutable {
          Response res;
          {
            DeadlineScope scope(deadline);
            res = self->Respond(std::move(req));
          }
          asio::post(self->stream_.get_executor(),
                     [self, res = std::move(res), keep_alive]() mutable { self->Write(std::move(res), keep_alive); });
        },
        server_.queue_limit);
    if (!queued) {
      server_.shed.fetch_add(1, std::memory_order_relaxed);
      Write(Unavailable(version), keep_alive);
    }
  }

  // Runs a request through the router and completes the answer.
  Response Respond(Request req) const {
    const std::string client_ip = ResolveClientIP(req, peer_ip_, server_.options.trusted_proxies);
    const unsigned version = req.version();
    const bool head = req.method() == beast_http::verb::head;
    Response res;
    try {
      res = server_.router.Dispatch(std::move(req), client_ip);
    } catch (...) {
      // The router's own recovery normally answers; this covers a router
      // built without it.
      res = Response(beast_http::status::internal_server_error, version);
    }
    res.version(version);
    try {
      Finish(res, head);
    } catch (...) {
      res = Response(beast_http::status::internal_server_error, version);
      res.prepare_payload();
    }
    return res;
  }

  // The answer to a request that found every worker busy and the queue full.
  static Response Unavailable(unsigned version) {
    Response res(beast_http::status::service_unavailable, version);
    res.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    res.set(beast_http::field::retry_after, "1");
    res.body() = "503 Service Unavailable";
    res.prepare_payload();
    return res;
  }

  void Write(Response res, bool keep_alive) {
    res.keep_alive(keep_alive && !server_.draining.load());
    response_ = std::make_shared<Response>(std::move(res));
    stream_.expires_after(server_.options.read_timeout);
    beast_http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      const bool keep = self->response_->keep_alive();
      self->response_.reset();
      if (ec) return self->Close();
      if (!keep) return self->Linger();
      self->WaitForNextRequest();
    });
  }

  // Answers a request that cannot be read and ends the connection; the rest of
  // the request is not read.
  void Reject(beast_http::status status) {
    // A refused HEAD request is still answered without a body: its client
    // reads none.
    const bool head = parser_ && parser_->is_header_done() && parser_->get().method() == beast_http::verb::head;
    parser_.reset();
    auto res = std::make_shared<Response>(status, 11);
    res->set(beast_http::field::content_type, "text/plain; charset=utf-8");
    res->body() =
        std::to_string(static_cast<unsigned>(status)) + " " + std::string(beast_http::obsolete_reason(status));
    res->keep_alive(false);
    Finish(*res, head);
    response_ = res;
    stream_.expires_after(server_.options.read_timeout);
    beast_http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->response_.reset();
      if (ec) return self->Close();
      self->Linger();
    });
  }

  // Sends FIN and gives the peer a moment to read the answer before the
  // socket closes: closing with unread input would send a reset that can
  // destroy the answer in flight. What arrives meanwhile is discarded.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(std::chrono::seconds(1));
    buffer_ = beast::flat_buffer();
    scratch_ = std::make_unique<std::array<char, 512>>();
    Discard();
  }

  void Discard() {
    stream_.async_read_some(asio::buffer(*scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Discard();
    });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  Shared& server_;
  std::string peer_ip_;
  beast::flat_buffer buffer_;
  std::optional<beast_http::request_parser<beast_http::string_body>> parser_;
  std::shared_ptr<Response> response_;
  std::shared_ptr<beast_http::response<beast_http::empty_body>> interim_;
  bool routed_ = false;  // the request being read matches a route
  asio::steady_timer idle_timer_;
  std::unique_ptr<std::array<char, 512>> scratch_;  // only while lingering
  bool served_ = false;                             // a response has gone out on this connection
  bool awaiting_data_ = false;                      // waiting for the first byte of a request, none read
};

}  // namespace

Error Server::Impl::Listen() {
  const std::string prefix = "listen tcp " + options.addr + ": ";
  auto hp = SplitHostPort(options.addr);
  if (!hp) return latchkey::Fail(NewError(prefix + ErrorText(hp.error())));

  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates.emplace_back(tcp::v6(), hp->port);  // dual-stack where the system offers IPv6
    candidates.emplace_back(tcp::v4(), hp->port);
  } else {
    beast::error_code ec;
    auto addr = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(addr, hp->port);
    } else {
      tcp::resolver resolver(*contexts.front());
      auto results = resolver.resolve(hp->host, std::to_string(hp->port), ec);
      if (ec || results.empty()) {
        return latchkey::Fail(NewError(prefix + "lookup " + hp->host + ": " + LowerFirst(ec.message())));
      }
      candidates.push_back(results.begin()->endpoint());
    }
  }

  std::string failure_text;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    beast::error_code ec;
    acceptor->open(ep.protocol(), ec);
    if (ec) {
      failure_text = prefix + "socket: " + LowerFirst(ec.message());
      continue;  // no IPv6: fall back to IPv4
    }
    if (hp->host.empty() && ep.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(ep, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor->close(ignored);
      failure_text = prefix + "bind: " + LowerFirst(ec.message());
      // A system with IPv6 switched off refuses the IPv6 wildcard; a port in
      // use is taken for both families.
      if (ec != asio::error::address_in_use && i + 1 < candidates.size()) continue;
      return latchkey::Fail(NewError(failure_text));
    }
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor->close(ignored);
      return latchkey::Fail(NewError(prefix + "listen: " + LowerFirst(ec.message())));
    }
    listening = true;
    return Ok();
  }
  return latchkey::Fail(NewError(failure_text));
}

void Server::Impl::Accept() {
  acceptor->async_accept(NextContext(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || shared.stopped.load()) return;
    // A connection that the kernel accepted before a stop closed the
    // acceptor is served (its request, if it sends one at once, answered
    // with Connection: close); nothing more is accepted.
    if (shared.draining.load()) {
      if (!ec) std::make_shared<Session>(std::move(socket), shared)->Start();
      return;
    }
    if (ec) {
      // Running out of descriptors or memory passes; any other failure ends
      // serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted || ec.value() == ENFILE) {
        auto timer = std::make_shared<asio::steady_timer>(*contexts.front(), std::chrono::milliseconds(50));
        timer->async_wait([this, timer](beast::error_code) { Accept(); });
        return;
      }
      Fail("accept tcp " + options.addr + ": " + LowerFirst(ec.message()));
      return;
    }
    std::make_shared<Session>(std::move(socket), shared)->Start();
    Accept();
  });
}

Server::Server(ServerOptions options, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(options), router)) {}

Server::~Server() = default;

Error Server::Listen() {
  if (impl_->listening) return Ok();
  return impl_->Listen();
}

unsigned short Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Error Server::Serve() {
  if (!impl_->listening) return latchkey::Fail(NewError("serve: the server is not listening"));
  if (impl_->shared.stopped) return Ok();
  impl_->Accept();
  auto run = [this](asio::io_context& ioc) {
    try {
      ioc.run();
    } catch (const std::exception& e) {
      impl_->Fail(std::string("serve: ") + e.what());
    } catch (...) {
      impl_->Fail("serve: unknown failure");
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([&run, &ioc = *impl_->contexts[i]] { run(ioc); });
  }
  run(*impl_->contexts.front());
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  return impl_->failure;
}

std::uint64_t Server::Shed() const { return impl_->shared.shed.load(std::memory_order_relaxed); }
void Server::Shutdown() {
  Impl* impl = impl_.get();
  // The acceptor belongs to the first context's thread.
  asio::post(*impl->contexts.front(), [impl] {
    Shared& shared = impl->shared;
    if (shared.draining.exchange(true)) return;
    beast::error_code ec;
    // Connections whose handshake has completed wait in the listen queue, and
    // closing the acceptor would reset them with the requests they may have
    // sent already: they are taken first and served like the others.
    impl->acceptor->non_blocking(true, ec);
    while (!ec) {
      tcp::socket socket(impl->NextContext());
      impl->acceptor->accept(socket, ec);
      if (!ec) std::make_shared<Session>(std::move(socket), shared)->Start();
    }
    impl->acceptor->close(ec);
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(shared.sessions_mu);
      for (auto& [raw, weak] : shared.sessions) {
        if (auto session = weak.lock()) live.push_back(std::move(session));
      }
    }
    for (auto& session : live) {
      auto executor = session->Executor();
      asio::post(executor, [session = std::move(session)] { session->CloseIfIdle(); });
    }
    if (shared.open.load() == 0) impl->StopAll();
  });
}

void Server::Stop() {
  impl_->shared.stopped = true;
  impl_->StopAll();
}

std::size_t Server::OpenConnections() const { return impl_->shared.open.load(); }

Error ListenAndServe(ServerOptions options, const Router& router) {
  Server server(std::move(options), router);
  TRY_ERR(server.Listen());
  return server.Serve();
}

}  // namespace latchkey::http
