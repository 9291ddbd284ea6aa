// The HTTP/1.1 server: I/O threads accept, read and write with Beast
// (keep-alive, header and body limits, idle and read timeouts); complete
// requests run on a worker pool through the Router, so blocking store calls
// never hold an I/O thread. Shutdown() stops it gracefully, Stop() at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/client_ip.h"
#include "http/router.h"
#include "util/error.h"

namespace latchkey::http {

struct ServerOptions {
  std::string addr = ":8080";  // host:port; an empty host listens on all addresses
  std::size_t io_threads = 0;  // 0: one per core
  std::size_t workers = 0;     // 0: a default proportional to the cores
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 1024 * 1024;
  std::chrono::seconds read_timeout{30};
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
  // Connections open now, busy or idle.
  std::size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen then Serve; the error of whichever failed.
[[nodiscard]] Error ListenAndServe(ServerOptions options, const Router& router);

}  // namespace latchkey::http
