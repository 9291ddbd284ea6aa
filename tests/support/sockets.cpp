#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

std::string LoopbackListener::AnswerNextRequest(const std::string& answer) {
  const int conn = ::accept(fd_, nullptr, nullptr);
  EXPECT_GE(conn, 0);
  if (conn < 0) return "";
  accepted_.push_back(conn);
  timeval patience{10, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string request;
  char buf[4096];
  for (;;) {
    const std::size_t end = request.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Header names are case-insensitive; the tests' peers send this one
      // in one of two spellings.
      std::size_t length = 0;
      for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
        const std::size_t at = request.find(name);
        if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + std::strlen(name)));
      }
      if (request.size() >= end + 4 + length) break;
    }
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    EXPECT_GT(n, 0) << "the request ended early: " << request;
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
  return request;
}

}  // namespace latchkey::testing
