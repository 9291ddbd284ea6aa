#include "support/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace latchkey::testing {
namespace {

namespace fs = std::filesystem;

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

// Whether a server can listen on port now (binding as the servers do, with
// SO_REUSEADDR).
bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreeLoopbackPort() {
  // Below the kernel's ephemeral range unless the environment says
  // otherwise, so that no outgoing connection takes the port meanwhile.
  int low = 12000, high = 19999;
  const char* range = std::getenv("LATCHKEY_TEST_PORTS");
  if (range != nullptr && *range != '\0' &&
      (std::sscanf(range, "%d-%d", &low, &high) != 2 || low <= 0 || high < low || high > 65535)) {
    ADD_FAILURE() << "LATCHKEY_TEST_PORTS is not low-high: " << range;
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / "latchkey_test_ports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::mt19937 gen(std::random_device{}());
  const int span = high - low + 1;
  const int start = static_cast<int>(gen() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = low + (start + i) % span;
    const int lock = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0 && bindable(port)) return port;  // the lock stays with the process
    ::close(lock);
  }
  ADD_FAILURE() << "no free port in " << low << "-" << high;
  return 0;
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
