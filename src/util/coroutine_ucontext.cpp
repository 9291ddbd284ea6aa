// Sanitizer builds switch coroutine stacks through ucontext, which tells the
// sanitizers about every switch. Debian's Boost.Context library is built for
// its assembly switch and lacks the one function of the ucontext variant
// that is not in the headers: the record of the fiber a thread runs now.
#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>
#include <memory>

namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  // The thread's own stack has a record too, made on first use.
  thread_local std::unique_ptr<fiber_activation_record> own;
  thread_local fiber_activation_record* running = nullptr;
  if (running == nullptr) {
    own = std::make_unique<fiber_activation_record>();
    running = own.get();
  }
  return running;
}

}  // namespace boost::context::detail

#endif
