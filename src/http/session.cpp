#include "http/session.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/coroutine.h"
#include "util/deadline.h"
#include "util/readiness.h"

namespace latchkey::http::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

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

}  // namespace

// One connection: reads a request, answers it in a coroutine, writes the answer
// and waits for the next one while keep-alive allows. All socket work runs on
// the connection's io_context, which one thread runs; the session lives as
// long as a handler holds it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& server, std::shared_ptr<asio::io_context> context)
      : stream_(std::move(socket)),
        server_(server),
        context_(std::move(context)),
        peer_ip_(PeerIP(stream_.socket())),
        idle_timer_(stream_.get_executor()) {
    server_.open.fetch_add(1);
  }
  ~Session() { server_.Closed(this); }

  void Start() {
    server_.Opened(this, weak_from_this());
    // Reads outside asio's own (see TakeEarlyData) must never block.
    beast::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // A connection accepted as a stop began may already carry a request:
      // it gets the short wait that a stop gives fresh connections.
      if (self->server_.draining.load()) return self->AwaitData(kFirstRequestGrace);
      self->AwaitData(self->server_.options.first_byte_timeout);
    });
  }

  asio::any_io_executor Executor() { return stream_.get_executor(); }

  // Closes the connection at once; for a server going away, whose threads
  // no longer run.
  void Cut() { Close(); }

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
    AwaitReadable(stream_.socket(), [self = shared_from_this()](const beast::error_code& ec, bool at_once) {
      if (!ec && at_once) return self->TakeEarlyData();
      self->OnData(ec);
    });
  }

  // The wait completed as it began: bytes came before it (a client that
  // sends its next request as soon as it has read the answer), or the
  // last read took them already. A read tells which, and finds the request
  // where it is; a socket with nothing to read goes back to waiting, with
  // asio's wait, which looks at the socket afresh.
  void TakeEarlyData() {
    buffer_.reserve(kReadRoom);
    beast::error_code ec;
    const std::size_t n = stream_.socket().receive(buffer_.prepare(kReadRoom), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      buffer_.shrink_to_fit();
      stream_.socket().async_wait(tcp::socket::wait_read,
                                  [self = shared_from_this()](beast::error_code wec) { self->OnData(wec); });
      return;
    }
    if (!ec) buffer_.commit(n);
    OnData(ec);
  }

  void OnData(beast::error_code ec) {
    awaiting_data_ = false;
    DisarmIdleTimer();
    if (ec) return Close();
    ReadRequest();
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
    // The chain runs as a coroutine on this connection's I/O thread: a
    // store call suspends it, and the thread serves other connections
    // meanwhile. The deadline counts the wait for a turn.
    const SteadyTime deadline = std::chrono::steady_clock::now() + server_.options.request_timeout;
    const bool admitted =
        server_.Admit([self = shared_from_this(), req = std::move(req), keep_alive, deadline]() mutable {
          auto context = self->context_;
          Spawn(std::move(context), [self = std::move(self), req = std::move(req), keep_alive, deadline]() mutable {
            Response res;
            {
              DeadlineScope scope(deadline);
              res = self->Respond(std::move(req));
            }
            self->server_.Finished();
            self->Write(std::move(res), keep_alive);
          });
        });
    if (!admitted) {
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
  std::shared_ptr<asio::io_context> context_;  // the one stream_ belongs to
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

void StartSession(tcp::socket socket, Shared& server, std::shared_ptr<asio::io_context> context) {
  std::make_shared<Session>(std::move(socket), server, std::move(context))->Start();
}

namespace {

std::vector<std::shared_ptr<Session>> liveSessions(Shared& shared) {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(shared.sessions_mu);
  for (auto& [raw, weak] : shared.sessions) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

}  // namespace

void CutSessions(Shared& shared) {
  for (auto& session : liveSessions(shared)) session->Cut();
}

void CloseIdleSessions(Shared& shared) {
  for (auto& session : liveSessions(shared)) {
    auto executor = session->Executor();
    asio::post(executor, [session = std::move(session)] { session->CloseIfIdle(); });
  }
}

}  // namespace latchkey::http::internal
