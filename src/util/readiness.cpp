#include "util/readiness.h"

#include <memory>
#include <utility>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>

namespace latchkey {
namespace {

namespace asio = boost::asio;
using Reactor = asio::detail::reactor;

// Called with whether the wait completed as it began, on an edge that came
// before it (and may have been read already), rather than on a new one.
using WaitHandler = std::move_only_function<void(const boost::system::error_code&, bool at_once)>;

// Set while a wait is handed to the reactor, which tries it then if an edge
// came since the last completed wait.
thread_local bool starting = false;

// A wait as the reactor sees it: an operation that is done as soon as the
// reactor tries it. Tried at once only when an edge came since the last
// completed wait; otherwise queued until the next edge.
class ReadyOp : public asio::detail::reactor_op {
 public:
  explicit ReadyOp(WaitHandler handler)
      : reactor_op(boost::system::error_code(), &ReadyOp::perform, &ReadyOp::complete), handler_(std::move(handler)) {}

 private:
  // Not "exhausted": the socket's own reads, asio's, tell the reactor when
  // they found it empty; until then the reactor must let them try at once.
  static status perform(reactor_op* base) {
    auto* op = static_cast<ReadyOp*>(base);
    op->at_once_ = starting;
    return done;
  }

  // owner is null when the reactor or the scheduler is destroyed with the
  // operation still queued: it only goes away then.
  static void complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    std::unique_ptr<ReadyOp> op(static_cast<ReadyOp*>(base));
    if (owner == nullptr) return;
    WaitHandler handler = std::move(op->handler_);
    const boost::system::error_code ec = op->ec_;
    const bool at_once = op->at_once_;
    op.reset();
    handler(ec, at_once);
  }

  WaitHandler handler_;
  bool at_once_ = false;
};

void start(Reactor& reactor, int op_type, int fd, Reactor::per_descriptor_data& data, WaitHandler handler) {
  auto* op = new ReadyOp(std::move(handler));
  starting = true;
  reactor.start_op(op_type, fd, data, op, /*is_continuation=*/false, /*allow_speculative=*/true);
  starting = false;
}

// The reactor's record of a socket that asio owns.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& Implementation(asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketAccess::impl_)).get_implementation();
  }
};

}  // namespace

void AwaitReadable(asio::ip::tcp::socket& socket, WaitHandler handler) {
  auto& impl = SocketAccess::Implementation(socket);
  auto& reactor = asio::use_service<Reactor>(static_cast<asio::io_context&>(socket.get_executor().context()));
  start(reactor, Reactor::read_op, impl.socket_, impl.reactor_data_, std::move(handler));
}

}  // namespace latchkey
