#include "util/readiness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace latchkey {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Runs the context until the wait's handler ran, or for `within` at most.
std::optional<boost::system::error_code> RunFor(asio::io_context& ctx, std::optional<boost::system::error_code>& got,
                                                milliseconds within) {
  ctx.restart();
  const auto until = std::chrono::steady_clock::now() + within;
  while (!got && std::chrono::steady_clock::now() < until) ctx.run_for(milliseconds(5));
  return got;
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
