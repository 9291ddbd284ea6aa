#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace latchkey::testing {
namespace {

// A TCP socket bound to a free loopback port, and that port.
std::pair<int, int> boundLoopbackSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

int FreeLoopbackPort() {
  auto [fd, port] = boundLoopbackSocket();
  ::close(fd);
  return port;
}

LoopbackListener::LoopbackListener() {
  std::tie(fd_, port_) = boundLoopbackSocket();
  EXPECT_EQ(::listen(fd_, 64), 0);
  // A test that goes wrong fails instead of hanging in accept.
  timeval patience{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
}

LoopbackListener::~LoopbackListener() {
  for (int conn : accepted_) ::close(conn);
  ::close(fd_);
}

bool LoopbackListener::HasPending() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void LoopbackListener::AnswerNext(const std::string& answer) {
  const int conn = ::accept(fd_, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  accepted_.push_back(conn);
  char buf[512];
  EXPECT_GT(::recv(conn, buf, sizeof buf, 0), 0);
  EXPECT_EQ(::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
}

}  // namespace latchkey::testing
