// The HTTP/1.1 server: I/O threads accept, read and write with Beast
// (keep-alive, header and per-route body limits, idle and read timeouts);
// each complete request runs through the Router as a coroutine on the I/O
// thread that read it, and a store call suspends it while that thread
// serves other connections. Requests that match no route (404s, redirects)
// need no store and are answered at once; a request that finds as many
// requests in progress as allowed and the queue behind them full is
// answered 503 at once. Shutdown() stops it gracefully, Stop() at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/client_ip.h"
#include "http/router.h"
#include "util/error.h"

namespace latchkey::http {

// The default bound on requests in progress, per core.
inline constexpr std::size_t kRequestsPerCPU = 64;

struct ServerOptions {
  std::string addr = ":8080";  // host:port; an empty host listens on all addresses
  std::size_t io_threads = 0;  // 0: one per core
  // Requests in progress at once; 0: kRequestsPerCPU for each core.
  std::size_t workers = 0;
  std::size_t header_limit = 16 * 1024;
  // For requests whose route sets no body limit of its own, and for those
  // that match no route.
  std::size_t body_limit = 1024 * 1024;
  // Requests that may wait for their turn; 0: 16 per request in progress.
  std::size_t queue_limit = 0;
  // The deadline of each request, counted from the moment it has been read;
  // the store calls it makes end by then.
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::seconds read_timeout{30};
  // How long a new connection may stay silent before its first request.
  std::chrono::milliseconds first_byte_timeout{10000};
  std::chrono::seconds idle_timeout{120};
  TrustedProxies trusted_proxies;
};

class Server {
 public:
  Server(ServerOptions options, const Router& router);
  ~Server();

  // Binds the address; the port actually bound is available afterwards.
  [[nodiscard]] Error Listen();
  unsigned short Port() const;
  // Serves until the server fails, Stop() is called or a Shutdown() has
  // drained every connection; returns the failure, if any.
  [[nodiscard]] Error Serve();
  // Begins a graceful stop: no new connection is accepted, idle keep-alive
  // connections close, requests being read or handled finish and are
  // answered with "Connection: close"; Serve returns once no connection is
  // left. Safe from any thread.
  void Shutdown();
  // Ends serving at once; connections still open are cut.
  void Stop();
  // Requests answered 503 because the queue of requests waiting for their
  // turn was full.
  std::uint64_t Shed() const;
  // Connections open now, busy or idle.
  std::size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen then Serve; the error of whichever failed.
[[nodiscard]] Error ListenAndServe(ServerOptions options, const Router& router);

}  // namespace latchkey::http
