// A connection of the server and what it shares with the server: the
// options, the router, the requests shed, and the live connections that a
// graceful stop visits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace latchkey::http::internal {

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

// Serves a connection until it closes.
void StartSession(boost::asio::ip::tcp::socket socket, Shared& server);
// Part of a graceful stop: every connection that waits for a request closes,
// on its own thread.
void CloseIdleSessions(Shared& server);

}  // namespace latchkey::http::internal
