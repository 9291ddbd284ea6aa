// A connection of the server and what it shares with the server: the
// options, the router, the requests shed, and the live connections that a
// graceful stop visits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/io_context.hpp>

#include "http/router.h"
#include "http/server.h"

namespace latchkey::http::internal {

class Session;

// What every connection needs of its server, and the server's view of its
// connections for a graceful stop.
struct Shared {
  Shared(ServerOptions opts, const Router& r, std::size_t running_limit)
      : options(std::move(opts)),
        router(r),
        max_running(running_limit),
        queue_limit(options.queue_limit == 0 ? 16 * running_limit : options.queue_limit) {}

  using Start = std::move_only_function<void()>;

  // Starts a request now, or once a running one ends; false when
  // max_running requests run and queue_limit wait already.
  bool Admit(Start start) {
    {
      std::lock_guard lock(admission_mu);
      if (running >= max_running) {
        if (waiting.size() >= queue_limit) return false;
        waiting.push_back(std::move(start));
        return true;
      }
      ++running;
    }
    start();
    return true;
  }
  // A running request has its answer: the next waiting one takes its turn.
  void Finished() {
    Start next;
    {
      std::lock_guard lock(admission_mu);
      if (waiting.empty()) {
        --running;
        return;
      }
      next = std::move(waiting.front());
      waiting.pop_front();
    }
    next();
  }
  // Drops the waiting requests (the server is going away).
  void DropWaiting() {
    std::deque<Start> dropped;
    std::lock_guard lock(admission_mu);
    dropped.swap(waiting);
  }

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
  const std::size_t max_running;  // requests in progress at once
  const std::size_t queue_limit;  // requests that may wait for a turn
  std::atomic<std::uint64_t> shed{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> open{0};  // sessions alive, counted from construction
  std::function<void()> drained;     // called when the last session of a drain ends
  std::mutex sessions_mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  // Last, so that the requests still waiting go while the rest is there.
  std::mutex admission_mu;
  std::size_t running = 0;
  std::deque<Start> waiting;
};

// Serves a connection until it closes; its requests run as coroutines on
// context, the one that socket belongs to.
void StartSession(boost::asio::ip::tcp::socket socket, Shared& server,
                  std::shared_ptr<boost::asio::io_context> context);
// Part of a graceful stop: every connection that waits for a request closes,
// on its own thread.
void CloseIdleSessions(Shared& server);
// Closes every connection at once, from a thread of its own: the server's
// threads no longer run.
void CutSessions(Shared& server);

}  // namespace latchkey::http::internal
