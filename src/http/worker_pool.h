// The threads that run the middleware chains, with a bounded queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace latchkey::http::internal {

// The threads that run the middleware chains. A worker that runs out of
// work keeps looking for a short while before it sleeps: under load the next
// request is usually there by then, and handing it over costs no wake-up.
// Join runs what is queued, then ends the threads.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t count) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task unless limit tasks are waiting already; false when refused.
  bool Post(Task task, std::size_t limit) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= limit) return false;
      queue_.push_back(std::move(task));
      queued_.store(queue_.size(), std::memory_order_release);
      // A spinning worker takes the task itself; wake a sleeper only for
      // tasks that no spinner will pick up.
      wake = sleeping_ > 0 && queue_.size() > spinning_.load(std::memory_order_acquire);
    }
    if (wake) cv_.notify_one();
    return true;
  }

  void Join() {
    {
      std::lock_guard lock(mu_);
      if (joined_) return;
      joined_ = true;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  // Enough to bridge the gap between two requests of a busy server, short
  // enough not to matter to an idle one.
  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr std::size_t kMaxSpinners = 1;

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty() && !stopping_) {
        if (spinning_.load(std::memory_order_relaxed) < kMaxSpinners) {
          spinning_.fetch_add(1, std::memory_order_acq_rel);
          lock.unlock();
          const auto until = std::chrono::steady_clock::now() + kSpin;
          for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
            Pause();
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
          }
          lock.lock();
          spinning_.fetch_sub(1, std::memory_order_acq_rel);
        }
        while (queue_.empty() && !stopping_) {
          ++sleeping_;
          cv_.wait(lock);
          --sleeping_;
        }
      }
      if (queue_.empty()) return;  // stopping, and nothing left to run
      Task task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      // More work than this worker can take: pass the wake-up on.
      const bool more = !queue_.empty() && sleeping_ > 0;
      lock.unlock();
      if (more) cv_.notify_one();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
    }
  }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> spinning_{0};
  std::size_t sleeping_ = 0;
  bool stopping_ = false;
  bool joined_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace latchkey::http::internal
