#include "util/readiness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace latchkey {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd_), 0); }
  ~SocketPair() {
    ::close(fd_[0]);
    ::close(fd_[1]);
  }
  int Watched() const { return fd_[0]; }
  void Send() { ASSERT_EQ(::write(fd_[1], "x", 1), 1); }
  // Reads what there is, as a store client reads its socket.
  void Drain() {
    char buf[64];
    while (::read(fd_[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  int fd_[2] = {-1, -1};
};

// Runs the context until the wait's handler ran, or for `within` at most.
std::optional<boost::system::error_code> RunFor(asio::io_context& ctx, std::optional<boost::system::error_code>& got,
                                                milliseconds within) {
  ctx.restart();
  const auto until = std::chrono::steady_clock::now() + within;
  while (!got && std::chrono::steady_clock::now() < until) ctx.run_for(milliseconds(5));
  return got;
}

TEST(ReactorRegistration, AWaitEndsOnNewDataAndNeverSleepsThroughDataThatCameBefore) {
  asio::io_context ctx(1);
  SocketPair pair;
  ReactorRegistration reg(ctx, pair.Watched());
  ASSERT_EQ(reg.Failure(), 0);
  std::optional<boost::system::error_code> got;
  auto note = [&got](const boost::system::error_code& ec) { got = ec; };

  // Data that came before the first wait: the wait ends.
  pair.Send();
  reg.AwaitReadable(note);
  ASSERT_TRUE(RunFor(ctx, got, milliseconds(2000)));
  EXPECT_FALSE(*got);

  // Everything read: the next wait sleeps (a completion that came anyway
  // would find nothing to read, which its caller tolerates once), and
  // data sent then ends it.
  pair.Drain();
  got.reset();
  reg.AwaitReadable(note);
  if (RunFor(ctx, got, milliseconds(50))) {
    got.reset();
    reg.AwaitReadable(note);
    EXPECT_FALSE(RunFor(ctx, got, milliseconds(50))) << "a wait with nothing new to read ended twice";
  }
  pair.Send();
  ASSERT_TRUE(RunFor(ctx, got, milliseconds(2000)));
  EXPECT_FALSE(*got);

  // Data that comes while nobody waits, its edge seen by the reactor, is
  // still seen by the next wait.
  pair.Drain();
  got.reset();
  pair.Send();
  ctx.restart();
  ctx.run_for(milliseconds(20));
  reg.AwaitReadable(note);
  ASSERT_TRUE(RunFor(ctx, got, milliseconds(2000)));
  EXPECT_FALSE(*got);
}

TEST(ReactorRegistration, CancelledAndEndedWaitsCompleteAsAborted) {
  asio::io_context ctx(1);
  SocketPair pair;
  std::optional<boost::system::error_code> cancelled, ended;
  {
    ReactorRegistration reg(ctx, pair.Watched());
    reg.AwaitReadable([](const boost::system::error_code&) {});
    (void)RunFor(ctx, cancelled, milliseconds(20));  // the first wait may end at once
    reg.AwaitReadable([&](const boost::system::error_code& ec) { cancelled = ec; });
    reg.Cancel();
    ASSERT_TRUE(RunFor(ctx, cancelled, milliseconds(2000)));
    EXPECT_EQ(*cancelled, asio::error::operation_aborted);

    reg.AwaitReadable([&](const boost::system::error_code& ec) { ended = ec; });
  }
  ASSERT_TRUE(RunFor(ctx, ended, milliseconds(2000)));
  EXPECT_EQ(*ended, asio::error::operation_aborted);
  // The descriptor is still open and usable.
  pair.Send();
  char c;
  EXPECT_EQ(::read(pair.Watched(), &c, 1), 1);
}

// libpq closes a failed connection's socket itself, before its watch ends;
// the number may be another socket's by then.
TEST(ReactorRegistration, EndingAfterItsSocketClosedLeavesTheNumbersNewSocketWatched) {
  asio::io_context ctx(1);
  int old_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, old_pair), 0);
  const int number = old_pair[0];
  auto stale = std::make_unique<ReactorRegistration>(ctx, number);
  ::close(old_pair[0]);
  ::close(old_pair[1]);

  SocketPair fresh;
  ASSERT_EQ(::dup2(fresh.Watched(), number), number);  // the number now names the fresh socket
  ReactorRegistration current(ctx, number);
  ASSERT_EQ(current.Failure(), 0);
  stale.reset();

  std::optional<boost::system::error_code> got;
  current.AwaitReadable([&got](const boost::system::error_code& ec) { got = ec; });
  (void)RunFor(ctx, got, milliseconds(20));  // a first wait may end at once
  got.reset();
  current.AwaitReadable([&got](const boost::system::error_code& ec) { got = ec; });
  fresh.Send();
  EXPECT_TRUE(RunFor(ctx, got, milliseconds(2000)));
  ::close(number);
}

TEST(AwaitReadableSocket, SaysWhetherTheBytesMayHaveComeBeforeTheWait) {
  asio::io_context ctx(1);
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ctx), server(ctx);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  std::optional<boost::system::error_code> got;
  bool at_once = false;
  auto note = [&](const boost::system::error_code& ec, bool once) {
    got = ec;
    at_once = once;
  };
  char buf[16];

  // A fresh socket's first wait cannot know: it says so, and a read tells.
  AwaitReadable(server, note);
  ASSERT_TRUE(RunFor(ctx, got, milliseconds(2000)));
  EXPECT_TRUE(at_once);
  boost::system::error_code ec;
  server.non_blocking(true);
  (void)server.receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);

  // A wait that began before the bytes came ends when they come.
  for (const char* bytes : {"a", "b", "c"}) {
    SCOPED_TRACE(bytes);
    got.reset();
    AwaitReadable(server, note);
    ctx.restart();
    ctx.poll();
    asio::write(client, asio::buffer(bytes, 1));
    ASSERT_TRUE(RunFor(ctx, got, milliseconds(2000)));
    EXPECT_FALSE(*got);
    EXPECT_EQ(server.receive(asio::buffer(buf), 0, ec), 1u) << ec.message();
  }
}

}  // namespace
}  // namespace latchkey
