// The deadline of the request being worked for (kept by its coroutine, or by
// the thread for plain thread code). The HTTP server
// sets it around each request; the store clients end every call by it, so a
// frozen store holds a request no longer than its deadline. Outside a
// request there is none, and store calls use their own bounds.
//
//   DeadlineScope scope(Clock::now() + 10s);
//   pool->Query(...);  // fails once the deadline has passed
#pragma once

#include <chrono>
#include <optional>

namespace latchkey {

using SteadyTime = std::chrono::steady_clock::time_point;

// The deadline in force on this thread, or nullopt.
std::optional<SteadyTime> CurrentDeadline();

// The earlier of t and the current deadline.
SteadyTime CapByDeadline(SteadyTime t);

// Sets the thread's deadline (never later than one already in force) for its
// lifetime and restores the previous one.
class DeadlineScope {
 public:
  explicit DeadlineScope(SteadyTime deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<SteadyTime> previous_;
};

}  // namespace latchkey
