// An I/O thread as the server runs them, for store clients' tests: an
// io_context of its own on a thread of its own, whose coroutines run side
// by side and interleave wherever they wait for a socket.
#pragma once

#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/coroutine.h"

namespace latchkey::testing {

class IOThread {
 public:
  IOThread() : context_(std::make_shared<boost::asio::io_context>()), guard_(context_->get_executor()) {
    thread_ = std::thread([this] { context_->run(); });
  }
  // Stopped as the server stops its threads: idle connections keep waits
  // on their sockets.
  ~IOThread() {
    context_->stop();
    thread_.join();
  }
  IOThread(const IOThread&) = delete;
  IOThread& operator=(const IOThread&) = delete;

  // Runs fn as a coroutine of this thread and waits for its end.
  template <typename Fn>
  auto Run(Fn fn) {
    std::promise<decltype(fn())> done;
    auto result = done.get_future();
    Spawn(context_, [&] { done.set_value(fn()); });
    return result.get();
  }

  // Starts fn(0) ... fn(n-1) as coroutines of this thread, all in one go
  // (each runs until it first waits before the next begins), and waits for
  // their ends.
  void RunAll(int n, const std::function<void(int)>& fn) {
    std::latch done(n);
    boost::asio::post(*context_, [&] {
      for (int i = 0; i < n; ++i) {
        Spawn(context_, [&, i] {
          fn(i);
          done.count_down();
        });
      }
    });
    done.wait();
  }

 private:
  std::shared_ptr<boost::asio::io_context> context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace latchkey::testing
