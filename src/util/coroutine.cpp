#include "util/coroutine.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "util/cpus.h"

namespace latchkey {
namespace {

namespace asio = boost::asio;
using Yield = asio::basic_yield_context<asio::io_context::executor_type>;

struct Resumer;
class Coroutines;

// One running coroutine: its locals, its way back into asio, and the
// context that its connections' sockets are watched through.
struct Running {
  CoroutineLocals locals;
  Yield* yield = nullptr;
  std::shared_ptr<asio::io_context> context;
  std::shared_ptr<Resumer> suspended;  // while it waits
  Coroutines* registry = nullptr;
};

// Set while a coroutine runs on this thread, cleared whenever it suspends,
// so that plain code running between two coroutines never sees one.
thread_local Running* current = nullptr;

// Clears the thread's coroutine for the time the coroutine is suspended. A
// coroutine destroyed while suspended unwinds through here: it is not
// running then.
class Suspension {
 public:
  Suspension() : self_(current), unwinding_(std::uncaught_exceptions()) { current = nullptr; }
  ~Suspension() { current = std::uncaught_exceptions() > unwinding_ ? nullptr : self_; }
  Suspension(const Suspension&) = delete;
  Suspension& operator=(const Suspension&) = delete;

 private:
  Running* self_;
  int unwinding_;
};

// Resumes a suspended coroutine exactly once, whoever asks first (a
// notifier on another thread, a timer, a socket), always through the
// coroutine's own executor so that it continues on its own thread.
struct Resumer {
  std::mutex mu;
  bool fired = false;
  bool outcome = false;
  bool cancellable = true;  // false while work runs on the coroutine's stack
  std::move_only_function<void()> handler;
  std::shared_ptr<asio::io_context> context;  // the coroutine's

  // False when the coroutine was resumed before. The coroutine may not have
  // gone to sleep yet: it is then resumed as soon as it does (see Sleep).
  bool Fire(bool result) {
    std::move_only_function<void()> h;
    if (!take(result, h)) return false;
    if (h) post(std::move(h));
    return true;
  }

  // As Fire, from a completion that runs on the coroutine's own thread
  // outside every coroutine (a reactor's): a sleeping coroutine continues
  // at once instead of queueing behind everything else that is ready.
  bool FireHere(bool result) {
    std::move_only_function<void()> h;
    if (!take(result, h)) return false;
    if (!h) return true;
    if (current == nullptr && context->get_executor().running_in_this_thread()) {
      h();
    } else {
      post(std::move(h));
    }
    return true;
  }

  // Hands over the way back into the sleeping coroutine.
  void Sleep(std::move_only_function<void()> h) {
    {
      std::lock_guard lock(mu);
      if (!fired) {
        handler = std::move(h);
        return;
      }
    }
    post(std::move(h));
  }

 private:
  // Marks the coroutine resumed with result and takes the way back into it
  // if it sleeps already; false when it was resumed before.
  bool take(bool result, std::move_only_function<void()>& h) {
    std::lock_guard lock(mu);
    if (fired) return false;
    fired = true;
    outcome = result;
    h = std::move(handler);
    return true;
  }

  void post(std::move_only_function<void()> h) {
    asio::post(context->get_executor(), [h = std::move(h)]() mutable { h(); });
  }
};

// The coroutines of one io_context, so that a server going away can end
// those still running (see EndCoroutines).
class Coroutines : public asio::execution_context::service {
 public:
  using key_type = Coroutines;
  static inline asio::execution_context::id id;

  explicit Coroutines(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), context_(static_cast<asio::io_context&>(ctx)) {}

  // Resumes r as timed out once deadline passes, unless something resumed
  // it before. One timer per context ticks while waits have deadlines, so
  // that a wait reprograms no timer of the kernel's (a few milliseconds
  // late at most). On the context's own thread.
  void Expire(SteadyTime deadline, const std::shared_ptr<Resumer>& r) {
    timed_.push_back({deadline, r});
    if (ticking_) return;
    ticking_ = true;
    if (!timer_) timer_.emplace(context_);
    tick();
  }

  void Add(Running* r) {
    std::lock_guard lock(mu_);
    running_.push_back(r);
  }
  void Remove(Running* r) {
    std::lock_guard lock(mu_);
    std::erase(running_, r);
  }
  bool Empty() {
    std::lock_guard lock(mu_);
    return running_.empty();
  }
  // From now on no coroutine of the context waits: every wait fails at
  // once, and those waiting now are resumed as if their time had run out.
  void Close();
  bool Closing() const { return closing_.load(std::memory_order_acquire); }

 private:
  static constexpr auto kTick = std::chrono::milliseconds(10);

  struct Timed {
    SteadyTime deadline;
    std::weak_ptr<Resumer> resumer;
  };

  void tick() {
    timer_->expires_after(kTick);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(timed_, [&](const Timed& t) {
        auto r = t.resumer.lock();
        if (!r) return true;
        if (t.deadline > now) return resumed(*r);
        r->Fire(false);
        return true;
      });
      if (timed_.empty()) {
        ticking_ = false;
        return;
      }
      tick();
    });
  }
  static bool resumed(Resumer& r);

  void shutdown() override {
    timer_.reset();
    timed_.clear();
  }

  asio::io_context& context_;
  std::optional<asio::steady_timer> timer_;
  std::vector<Timed> timed_;
  bool ticking_ = false;

  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::vector<Running*> running_;
};

// Suspends the running coroutine; arm(resumer) arranges for resumer->Fire
// (on the coroutine, before it sleeps: what it locks and unlocks stays with
// the coroutine). Returns what Fire was given.
template <typename Arm>
bool suspend(Running& self, Arm&& arm, bool cancellable = true) {
  if (cancellable && self.registry->Closing()) return false;
  auto resumer = std::make_shared<Resumer>();
  resumer->context = self.context;
  resumer->cancellable = cancellable;
  self.suspended = resumer;
  arm(resumer);
  {
    Suspension away;
    asio::async_initiate<Yield, void()>([&](auto handler) { resumer->Sleep(std::move(handler)); }, *self.yield);
  }
  self.suspended.reset();
  std::lock_guard lock(resumer->mu);
  return resumer->outcome;
}

// Stacks are kept for reuse: a fresh one costs two system calls (its
// mapping and its guard page) and page faults as it is touched.
class StackCache {
 public:
  static constexpr std::size_t kStackSize = 256 * 1024;
  static constexpr std::size_t kKept = 64;

  ~StackCache() {
    for (auto& sc : free_) maker_.deallocate(sc);
  }

  boost::context::stack_context Allocate() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto sc = free_.back();
        free_.pop_back();
        return sc;
      }
    }
    return maker_.allocate();
  }
  void Deallocate(boost::context::stack_context& sc) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kKept) {
        free_.push_back(sc);
        return;
      }
    }
    maker_.deallocate(sc);
  }

 private:
  std::mutex mu_;
  std::vector<boost::context::stack_context> free_;
  boost::context::protected_fixedsize_stack maker_{kStackSize};
};

// The stack allocator handed to spawn: one cache per thread, shared so that
// a stack freed on another thread (a context destroyed from the main
// thread) goes back safely.
class CachedStack {
 public:
  CachedStack() {
    thread_local auto cache = std::make_shared<StackCache>();
    cache_ = cache;
  }
  boost::context::stack_context allocate() { return cache_->Allocate(); }
  void deallocate(boost::context::stack_context& sc) { cache_->Deallocate(sc); }

 private:
  std::shared_ptr<StackCache> cache_;
};

asio::thread_pool& cpuPool() {
  // Never destroyed: its threads may still run work at exit.
  static auto* pool = new asio::thread_pool(std::max<std::size_t>(1, UsableCPUs()));
  return *pool;
}

Readiness pollWait(int fd, Want want, std::optional<SteadyTime> deadline, int* error) {
  const short events = want == Want::kRead ? POLLIN : want == Want::kWrite ? POLLOUT : POLLIN | POLLOUT;
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Readiness::kTimedOut;
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return Readiness::kReady;
    if (n < 0 && errno != EINTR) {
      *error = errno;
      return Readiness::kFailed;
    }
  }
}

}  // namespace

CoroutineLocals* CurrentCoroutineLocals() { return current != nullptr ? &current->locals : nullptr; }

const asio::io_context* CurrentContext() { return current != nullptr ? current->context.get() : nullptr; }

void Spawn(std::shared_ptr<asio::io_context> ctx, std::move_only_function<void()> fn) {
  asio::io_context& io = *ctx;
  // A coroutine that spawns another must not lend it its identity, should
  // the new one start at once.
  Suspension caller;
  asio::spawn(
      io.get_executor(), std::allocator_arg, CachedStack(),
      [ctx = std::move(ctx), fn = std::move(fn)](Yield yield) mutable {
        Running self;
        self.yield = &yield;
        self.context = std::move(ctx);
        auto& registry = asio::use_service<Coroutines>(*self.context);
        self.registry = &registry;
        registry.Add(&self);
        struct Leave {
          Coroutines& registry;
          Running* self;
          ~Leave() {
            current = nullptr;
            registry.Remove(self);
          }
        } leave{registry, &self};
        current = &self;
        fn();
        fn = nullptr;  // what the work holds goes while it is still the coroutine's
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

bool Coroutines::resumed(Resumer& r) {
  std::lock_guard lock(r.mu);
  return r.fired;
}

void Coroutines::Close() {
  closing_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<Resumer>> waiting;
  {
    std::lock_guard lock(mu_);
    for (Running* r : running_) {
      if (r->suspended && r->suspended->cancellable) waiting.push_back(r->suspended);
    }
  }
  for (auto& resumer : waiting) resumer->Fire(false);
}

void EndCoroutines(asio::io_context& ctx) {
  auto& registry = asio::use_service<Coroutines>(ctx);
  registry.Close();
  while (!registry.Empty()) {
    ctx.restart();
    if (ctx.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void RunOnCPUPool(std::move_only_function<void()> fn) {
  if (current == nullptr || current->registry->Closing()) return fn();
  (void)suspend(
      *current,
      [&](const std::shared_ptr<Resumer>& resumer) {
        asio::post(cpuPool(), [&fn, resumer] {
          fn();
          resumer->Fire(true);
        });
      },
      /*cancellable=*/false);
}

// ---- WaitQueue ----

struct WaitQueue::Waiter {
  bool notified = false;
  // A waiting thread sleeps here; a waiting coroutine has a resumer.
  std::condition_variable cv;
  std::shared_ptr<Resumer> resumer;
};

WaitQueue::WaitQueue() = default;
WaitQueue::~WaitQueue() = default;

bool WaitQueue::WaitUntil(std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> until) {
  auto me = std::make_shared<Waiter>();
  if (current == nullptr) {
    waiters_.push_back(me);
    while (!me->notified) {
      if (!until) {
        me->cv.wait(lock);
      } else if (me->cv.wait_until(lock, *until) == std::cv_status::timeout) {
        break;
      }
    }
  } else {
    Running& self = *current;
    (void)suspend(self, [&](const std::shared_ptr<Resumer>& resumer) {
      me->resumer = resumer;
      waiters_.push_back(me);
      lock.unlock();
      if (until) self.registry->Expire(*until, resumer);
    });
    lock.lock();
  }
  if (me->notified) return true;
  std::erase(waiters_, me);
  return false;
}

void WaitQueue::NotifyOne() {
  if (!waiters_.empty()) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    // A coroutine resumed already (its time ran out, its server ended it)
    // sees the notification when it runs and takes what it announces.
    w->notified = true;
    if (w->resumer) {
      w->resumer->Fire(true);
    } else {
      w->cv.notify_one();
    }
    return;
  }
}

void WaitQueue::NotifyAll() {
  while (!waiters_.empty()) NotifyOne();
}

// ---- SocketWatch ----

struct SocketWatch::Impl {
  std::shared_ptr<asio::io_context> context;  // outlives the registration
  std::optional<asio::posix::stream_descriptor> descriptor;
  int fd = -1;

  void Release() {
    if (descriptor) {
      descriptor->cancel();
      (void)descriptor->release();  // the connection closes its socket itself
      descriptor.reset();
    }
    context.reset();
    fd = -1;
  }
};

SocketWatch::SocketWatch() : impl_(std::make_unique<Impl>()) {}
SocketWatch::~SocketWatch() { impl_->Release(); }

void SocketWatch::Forget() { impl_->Release(); }

const asio::io_context* SocketWatch::Context() const { return impl_->context.get(); }

Readiness SocketWatch::Wait(int fd, Want want, std::optional<SteadyTime> deadline, int* error) {
  if (current == nullptr) return pollWait(fd, want, deadline, error);
  Running& self = *current;
  if (deadline && *deadline <= std::chrono::steady_clock::now()) return Readiness::kTimedOut;
  Impl& w = *impl_;
  if (!w.descriptor || w.fd != fd || w.context != self.context) {
    w.Release();
    w.context = self.context;
    w.descriptor.emplace(*self.context);
    boost::system::error_code ec;
    w.descriptor->assign(fd, ec);
    if (ec) {
      w.descriptor.reset();
      w.context.reset();
      *error = ec.value();
      return Readiness::kFailed;
    }
    w.fd = fd;
  }
  auto failure = std::make_shared<boost::system::error_code>();
  const bool ready = suspend(self, [&](const std::shared_ptr<Resumer>& resumer) {
    auto on_ready = [resumer, failure](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (resumer->FireHere(true)) *failure = ec;
    };
    if (want != Want::kWrite) w.descriptor->async_wait(asio::posix::stream_descriptor::wait_read, on_ready);
    if (want != Want::kRead) w.descriptor->async_wait(asio::posix::stream_descriptor::wait_write, on_ready);
    if (deadline) self.registry->Expire(*deadline, resumer);
  });
  if (!ready || want == Want::kReadOrWrite) w.descriptor->cancel();
  if (!ready) return Readiness::kTimedOut;
  if (*failure) {
    *error = failure->value();
    return Readiness::kFailed;
  }
  return Readiness::kReady;
}

}  // namespace latchkey
