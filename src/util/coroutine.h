// Requests run as stackful coroutines on the I/O thread that read them. Code
// deep inside a request (a store client, a pool) keeps its plain sequential
// shape and calls the waits below: inside a coroutine they suspend it and
// leave the thread to other work, outside one (start-up, the operator
// command, tests calling a repository) they block the calling thread.
//
//   Spawn(io_context, [] { ... pool->Query(...) ... });  // runs to its end on that thread
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace latchkey {

using SteadyTime = std::chrono::steady_clock::time_point;

// What a request keeps per coroutine (never per thread, since one thread
// runs many requests in turn).
struct CoroutineLocals {
  std::optional<SteadyTime> deadline;
};

// The locals of the coroutine running on this thread; null outside one.
CoroutineLocals* CurrentCoroutineLocals();

// Runs fn as a coroutine on ctx, which stays alive while a connection that
// the coroutine waited on still watches its socket through it. fn must not
// throw.
void Spawn(std::shared_ptr<boost::asio::io_context> ctx, std::move_only_function<void()> fn);

// Ends the coroutines of ctx, which no thread runs any more (its server is
// going away): their waits fail at once from now on, those waiting are
// resumed as if their time had run out, and they all run to their ends on
// the calling thread. Code of a request must run to its end: unwinding it
// from where it waits would go through handlers that catch everything.
void EndCoroutines(boost::asio::io_context& ctx);

// Runs fn on the CPU pool (as many threads as CPUs) while the calling
// coroutine waits without holding its thread; outside a coroutine fn runs
// on the caller's thread. For work that is all CPU, such as bcrypt.
void RunOnCPUPool(std::move_only_function<void()> fn);

// Callers that wait until another caller, on any thread, tells them
// something changed: a condition variable that coroutines can wait on.
class WaitQueue {
 public:
  WaitQueue();
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // lock (the mutex guarding the state waited for) is held on entry and on
  // return. Waits until notified or until `until` passes (never without
  // one); false when it passed without a notification.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> until);
  // Both with the lock held. The first waiter in line, or all of them.
  void NotifyOne();
  void NotifyAll();
  std::size_t Waiting() const { return waiters_.size(); }

  struct Waiter;

 private:
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// What a socket is waited for, and how the wait ended.
enum class Want { kRead, kWrite, kReadOrWrite };
enum class Readiness { kReady, kTimedOut, kFailed };

// The watch that a store connection keeps on its socket. Inside a coroutine
// the socket is registered with the reactor of the coroutine's I/O thread
// and stays registered while the connection is used from that thread, so a
// wait costs no system call beyond what the reactor makes anyway.
class SocketWatch {
 public:
  SocketWatch();
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // kFailed sets *error to the errno value.
  Readiness Wait(int fd, Want want, std::optional<SteadyTime> deadline, int* error);
  // Stops watching before the socket is closed.
  void Forget();
  // The I/O thread that watches the socket now, or null: pools hand
  // connections preferably back to the thread that watches them.
  const boost::asio::io_context* Context() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The I/O context of the running coroutine, or null.
const boost::asio::io_context* CurrentContext();

}  // namespace latchkey
