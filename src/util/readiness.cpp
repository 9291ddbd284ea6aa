#include "util/readiness.h"

#include <sys/stat.h>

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
  ReadyOp(WaitHandler handler, bool owner_reads)
      : reactor_op(boost::system::error_code(), &ReadyOp::perform, &ReadyOp::complete),
        handler_(std::move(handler)),
        owner_reads_(owner_reads) {}

 private:
  // A descriptor that its owner reads outside asio is read until nothing is
  // left: "exhausted" then, so the reactor tries the next wait at once only
  // after a new edge. Asio's own reads of a socket that it owns tell the
  // reactor themselves when they found it empty; until then the reactor
  // must let them try at once.
  static status perform(reactor_op* base) {
    auto* op = static_cast<ReadyOp*>(base);
    op->at_once_ = starting;
    return op->owner_reads_ ? done_and_exhausted : done;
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
  bool owner_reads_;
  bool at_once_ = false;
};

void start(Reactor& reactor, int op_type, int fd, Reactor::per_descriptor_data& data, bool owner_reads,
           WaitHandler handler) {
  auto* op = new ReadyOp(std::move(handler), owner_reads);
  starting = true;
  reactor.start_op(op_type, fd, data, op, /*is_continuation=*/false, /*allow_speculative=*/true);
  starting = false;
}

WaitHandler ignoringAtOnce(ReadyHandler handler) {
  return [handler = std::move(handler)](const boost::system::error_code& ec, bool) mutable { handler(ec); };
}

// The reactor's record of a socket that asio owns.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& Implementation(asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketAccess::impl_)).get_implementation();
  }
};

// What a descriptor number refers to: the owner may close its socket
// before the registration ends (libpq does when a connection fails), and
// the number may then name another socket already.
std::pair<dev_t, ino_t> identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

}  // namespace

struct ReactorRegistration::State {
  Reactor& reactor;
  int fd;
  std::pair<dev_t, ino_t> identity;
  Reactor::per_descriptor_data data = nullptr;
};

ReactorRegistration::ReactorRegistration(asio::io_context& context, int fd)
    : state_(std::make_unique<State>(State{asio::use_service<Reactor>(context), fd, identity(fd)})) {
  // The reactor runs as a task of the context once something asks it to;
  // the context may have no socket of asio's own that did.
  state_->reactor.init_task();
  failure_ = state_->reactor.register_descriptor(fd, state_->data);
}

ReactorRegistration::~ReactorRegistration() {
  if (state_->data == nullptr) return;
  // A socket closed meanwhile left the epoll set with its last close;
  // removing the number again would remove whatever socket holds it now.
  const bool closed = identity(state_->fd) != state_->identity;
  state_->reactor.deregister_descriptor(state_->fd, state_->data, /*closing=*/closed);
  state_->reactor.cleanup_descriptor_data(state_->data);
}

void ReactorRegistration::AwaitReadable(ReadyHandler handler) {
  start(state_->reactor, Reactor::read_op, state_->fd, state_->data, /*owner_reads=*/true,
        ignoringAtOnce(std::move(handler)));
}

void ReactorRegistration::AwaitWritable(ReadyHandler handler) {
  start(state_->reactor, Reactor::write_op, state_->fd, state_->data, /*owner_reads=*/true,
        ignoringAtOnce(std::move(handler)));
}

void ReactorRegistration::Cancel() { state_->reactor.cancel_ops(state_->fd, state_->data); }

void AwaitReadable(asio::ip::tcp::socket& socket, WaitHandler handler) {
  auto& impl = SocketAccess::Implementation(socket);
  auto& reactor = asio::use_service<Reactor>(static_cast<asio::io_context&>(socket.get_executor().context()));
  start(reactor, Reactor::read_op, impl.socket_, impl.reactor_data_, /*owner_reads=*/false, std::move(handler));
}

}  // namespace latchkey
