// The idle connections of a store pool, kept per I/O thread. A connection
// serves the thread that opened it: its socket stays registered with that
// thread's reactor and the coroutines it wakes run where they are, so that
// neither a registration nor a wake-up crosses threads. A thread takes a
// connection of another only when it has none of its own, or when it has
// waited for its own in vain for a while (the others then sit idle while
// it waits).
// Callers outside a coroutine (start-up, tests, the operator command) share
// a group of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "util/coroutine.h"
#include "util/error.h"

namespace latchkey::db::internal {

// What a pooled connection carries for its pool.
struct PooledConn {
  const void* home = nullptr;  // the I/O thread's context it serves, or null
  SteadyTime idle_since{};     // when it last went back to the pool
  bool reused = false;         // lent before

  // Whether the connection may be lent without a look at its socket: it
  // went back to its pool moments ago, and the caller is a request, whose
  // store calls must not each cost a system call for a look. A server that
  // ended it meanwhile fails the next call on it, which goes again on a
  // fresh connection where that is safe. Elsewhere, and after a longer
  // rest, the socket is looked at first.
  bool Trusted() const {
    return CurrentContext() != nullptr && std::chrono::steady_clock::now() - idle_since < std::chrono::seconds(1);
  }
};

// What Acquire fails with when no connection came free in time.
inline const Error ErrNoFreeConn = NewError("no free connection in time");

template <typename Conn>
class ConnShards {
 public:
  explicit ConnShards(int max_open) : max_open_(max_open) {}
  ~ConnShards() {
    std::lock_guard lock(mu_);
    groups_.clear();
  }
  ConnShards(const ConnShards&) = delete;
  ConnShards& operator=(const ConnShards&) = delete;

  int MaxOpen() const { return max_open_; }

  // A connection for the calling thread: one of its idle ones that
  // usable(conn) accepts (called without the lock; a refused one is
  // closed), a new one from open() while fewer than the bound are open,
  // or, failing both, one that comes back before `until`.
  template <typename Usable, typename Open>
  Result<std::unique_ptr<Conn>> Acquire(std::optional<SteadyTime> until, const Usable& usable, const Open& open) {
    const void* here = CurrentContext();
    std::unique_lock lock(mu_);
    bool waited = false;
    bool last_look = false;
    for (;;) {
      Group& own = groups_[here];
      std::unique_ptr<Conn> conn = takeIdle(own);
      if (!conn && open_ >= max_open_ && (own.owned == 0 || waited)) conn = takeForeign(here, own);
      if (conn) {
        lock.unlock();
        conn->reused = true;
        if (usable(*conn)) return conn;
        conn.reset();
        lock.lock();
        dropped(here);
        continue;
      }
      if (open_ < max_open_) {
        ++open_;
        ++own.owned;
        lock.unlock();
        Result<std::unique_ptr<Conn>> made = open();
        if (made) {
          (*made)->home = here;
          return made;
        }
        lock.lock();
        ++connect_failures_;
        dropped(here);
        return made;
      }
      if (last_look) return Fail(ErrNoFreeConn);
      // Waits are short, so that a thread whose own connections are all
      // held (one of them perhaps by its caller), or that has none, goes on
      // to borrow another thread's idle one.
      std::optional<SteadyTime> wait_until = until;
      const SteadyTime patience = std::chrono::steady_clock::now() + kPatience;
      if (!wait_until || patience < *wait_until) wait_until = patience;
      ++waiting_;
      const bool woke = own.waiters.WaitUntil(lock, wait_until);
      --waiting_;
      if (!woke && wait_until == until) last_look = true;
      waited = true;
    }
  }

  // Takes a connection back: kept idle for its thread when keep holds,
  // else closed (outside the lock), which frees its place.
  void Release(std::unique_ptr<Conn> conn, bool keep) {
    const void* home = conn->home;
    if (!keep) {
      conn.reset();
      std::lock_guard lock(mu_);
      dropped(home);
      return;
    }
    conn->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    Group& group = groups_[home];
    group.idle.push_back(std::move(conn));
    // Its own thread's waiter, else one of a thread that has no connection
    // at all; the others wait for their own.
    notify(group, /*anyone=*/false);
  }

  struct Figures {
    int open = 0;
    int idle = 0;
    int waiting = 0;
    std::uint64_t connect_failures = 0;
  };
  Figures Stats() {
    std::lock_guard lock(mu_);
    Figures f{open_, 0, waiting_, connect_failures_};
    for (const auto& [key, group] : groups_) f.idle += static_cast<int>(group.idle.size());
    return f;
  }
  int Open() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  static constexpr auto kPatience = std::chrono::milliseconds(50);

  struct Group {
    std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
    int owned = 0;                            // idle, lent out and being opened
    WaitQueue waiters;
  };

  // With the lock held from here on.
  static std::unique_ptr<Conn> takeIdle(Group& group) {
    if (group.idle.empty()) return nullptr;
    std::unique_ptr<Conn> conn = std::move(group.idle.back());
    group.idle.pop_back();
    return conn;
  }

  std::unique_ptr<Conn> takeForeign(const void* here, Group& own) {
    for (auto& [key, group] : groups_) {
      if (key == here || group.idle.empty()) continue;
      std::unique_ptr<Conn> conn = takeIdle(group);
      --group.owned;
      ++own.owned;
      conn->home = here;
      return conn;
    }
    return nullptr;
  }

  // A connection of home's was closed: its place is free for anyone.
  void dropped(const void* home) {
    --open_;
    Group& group = groups_[home];
    --group.owned;
    notify(group, /*anyone=*/true);
  }

  // Wakes a waiter of group, else one of another thread (of any, or only
  // of one that has no connection), which then takes what group has idle
  // or opens a connection in a freed place.
  void notify(Group& group, bool anyone) {
    if (group.waiters.Waiting() > 0) {
      group.waiters.NotifyOne();
      return;
    }
    if (waiting_ == 0) return;
    for (auto& [key, other] : groups_) {
      if (other.waiters.Waiting() > 0 && (anyone || other.owned == 0)) {
        other.waiters.NotifyOne();
        return;
      }
    }
  }

  const int max_open_;
  std::mutex mu_;
  std::unordered_map<const void*, Group> groups_;
  int open_ = 0;
  int waiting_ = 0;
  std::uint64_t connect_failures_ = 0;
};

}  // namespace latchkey::db::internal
