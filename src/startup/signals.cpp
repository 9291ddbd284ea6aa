#include "startup/signals.h"

#include <csignal>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace latchkey::startup {

namespace asio = boost::asio;

struct StopOnSignal::Impl {
  Impl(std::function<void()> b, std::function<void()> c, std::chrono::nanoseconds g)
      : begin(std::move(b)), cut(std::move(c)), grace(g), signals(ioc, SIGTERM, SIGINT), timer(ioc) {}

  void Wait() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (!requested.exchange(true)) {
        begin();
        timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(grace));
        timer.async_wait([this](const boost::system::error_code& tec) {
          if (!tec) Cut();
        });
        Wait();
        return;
      }
      Cut();
    });
  }

  void Cut() {
    if (cut_done.exchange(true)) return;
    cut();
  }

  std::function<void()> begin;
  std::function<void()> cut;
  std::chrono::nanoseconds grace;
  asio::io_context ioc{1};
  asio::signal_set signals;
  asio::steady_timer timer;
  std::atomic<bool> requested{false};
  std::atomic<bool> cut_done{false};
  std::thread thread;
};

StopOnSignal::StopOnSignal(std::function<void()> begin, std::function<void()> cut, std::chrono::nanoseconds grace)
    : impl_(std::make_unique<Impl>(std::move(begin), std::move(cut), grace)) {
  impl_->Wait();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

StopOnSignal::~StopOnSignal() {
  impl_->ioc.stop();
  impl_->thread.join();
}

bool StopOnSignal::Requested() const { return impl_->requested.load(); }
bool StopOnSignal::Cut() const { return impl_->cut_done.load(); }

}  // namespace latchkey::startup
