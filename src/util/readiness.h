// Waits for a descriptor to become readable or writable through an I/O
// thread's reactor, costing no system call of its own.
//
// Asio registers every descriptor edge-triggered for reading and writes the
// registration again (epoll_ctl) for each plain wait it is given, because a
// wait cannot tell whether an edge has already gone by. The waits here keep
// the registration as it is: the reactor notes every edge, and a wait that
// follows an edge not yet waited for completes at once, possibly without
// anything to read; the caller then finds nothing and waits again, which
// finds the registration quiet and sleeps until the next edge.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace latchkey {

// Called on the reactor's thread, outside every coroutine; with
// operation_aborted when the wait was cancelled or its registration ended.
using ReadyHandler = std::move_only_function<void(const boost::system::error_code&)>;

// A descriptor that its owner reads and writes itself (a store client's
// socket), registered with the reactor of one io_context while this lives.
class ReactorRegistration {
 public:
  ReactorRegistration(boost::asio::io_context& context, int fd);
  // Ends the registration; waits still pending complete as cancelled. The
  // descriptor stays open.
  ~ReactorRegistration();
  ReactorRegistration(const ReactorRegistration&) = delete;
  ReactorRegistration& operator=(const ReactorRegistration&) = delete;

  // The errno value of a registration that failed, else 0.
  int Failure() const { return failure_; }

  void AwaitReadable(ReadyHandler handler);
  void AwaitWritable(ReadyHandler handler);
  // Cancels the pending waits.
  void Cancel();

 private:
  struct State;
  std::unique_ptr<State> state_;
  int failure_ = 0;
};

// The same wait on a socket that asio owns and reads: handler(ec, at_once)
// runs once the socket may be readable, without reading any of it. at_once
// says the wait completed as it began, on an edge that came before it: the
// bytes may be there (they came before the wait) or taken already by the
// socket's last read, and only a read tells. The socket outlives the wait.
void AwaitReadable(boost::asio::ip::tcp::socket& socket,
                   std::move_only_function<void(const boost::system::error_code&, bool at_once)> handler);

}  // namespace latchkey
