// The server's own state: one io_context per I/O thread, the acceptor, and
// what its connections share.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"
#include "http/session.h"
#include "util/coroutine.h"
#include "util/cpus.h"

namespace latchkey::http {

namespace internal {

// An error message as the rest of a sentence: its first letter in lower case.
std::string LowerFirst(std::string text);

}  // namespace internal

// An io_context whose queued handlers can be destroyed before the context
// itself goes: store connections keep the context of the thread that
// watches their sockets alive beyond the server.
class IOContext : public boost::asio::io_context {
 public:
  IOContext() : boost::asio::io_context(1) {}
  void DropPending() { shutdown(); }
};

struct Server::Impl {
  Impl(ServerOptions opts, const Router& r)
      : shared(opts, r, opts.workers == 0 ? kRequestsPerCPU * UsableCPUs() : opts.workers), options(shared.options) {
    // One io_context per I/O thread: a connection's events and the answers
    // posted back to it stay on one thread, so no thread has to wake another
    // to run them.
    const std::size_t n = options.io_threads == 0 ? UsableCPUs() : options.io_threads;
    for (std::size_t i = 0; i < n; ++i) {
      auto ioc = std::make_shared<IOContext>();
      guards.emplace_back(ioc->get_executor());
      contexts.push_back(std::move(ioc));
    }
    acceptor.emplace(*contexts.front());
    shared.drained = [this] { StopAll(); };
  }

  ~Impl() {
    StopAll();
    shared.DropWaiting();
    // The connections and coroutines still held by pending handlers go with
    // them, and they report to shared as they go.
    acceptor.reset();
    guards.clear();
    // Requests still running go to their ends (their store calls fail at
    // once now), answering connections that are closed already.
    internal::CutSessions(shared);
    for (auto& ioc : contexts) EndCoroutines(*ioc);
    for (auto& ioc : contexts) ioc->DropPending();
    contexts.clear();
  }

  void StopAll() {
    for (auto& ioc : contexts) {
      if (ioc) ioc->stop();
    }
  }
  const std::shared_ptr<IOContext>& NextContext() { return contexts[next_context++ % contexts.size()]; }

  Error Listen();
  void Accept();
  void Fail(std::string text) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = NewError(std::move(text));
    }
    StopAll();
  }

  std::vector<std::shared_ptr<IOContext>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::size_t next_context = 0;  // used by the accepting thread only
  internal::Shared shared;
  const ServerOptions& options;
  std::atomic<bool> listening{false};
  std::mutex mu;
  Error failure;
};

}  // namespace latchkey::http
