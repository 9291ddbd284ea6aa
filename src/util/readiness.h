// Waits for a connection's socket to become readable through its I/O
// thread's reactor, costing no system call of its own.
//
// Asio registers every descriptor edge-triggered for reading and writes the
// registration again (epoll_ctl) for each plain wait it is given, because a
// wait cannot tell whether an edge has already gone by. The wait here keeps
// the registration as it is: the reactor notes every edge, and a wait that
// follows an edge not yet waited for completes at once, possibly without
// anything to read, which the caller finds out by reading.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace latchkey {

// The same wait on a socket that asio owns and reads: handler(ec, at_once)
// runs once the socket may be readable, without reading any of it. at_once
// says the wait completed as it began, on an edge that came before it: the
// bytes may be there (they came before the wait) or taken already by the
// socket's last read, and only a read tells. The socket outlives the wait.
void AwaitReadable(boost::asio::ip::tcp::socket& socket,
                   std::move_only_function<void(const boost::system::error_code&, bool at_once)> handler);

}  // namespace latchkey
