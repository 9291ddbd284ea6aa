// Turns SIGTERM and SIGINT into a graceful stop: the first signal calls
// begin(), and cut() follows when the grace period ends or a second signal
// arrives, whichever comes first. Watches from construction to destruction,
// on a thread of its own.
//
//   StopOnSignal stop([&] { server.Shutdown(); }, [&] { server.Stop(); }, 15s);
//   Error err = server.Serve();
//   if (stop.Cut()) ...
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace latchkey::startup {

class StopOnSignal {
 public:
  StopOnSignal(std::function<void()> begin, std::function<void()> cut, std::chrono::nanoseconds grace);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // Whether a signal asked for a stop.
  bool Requested() const;
  // Whether cut() was called.
  bool Cut() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace latchkey::startup
