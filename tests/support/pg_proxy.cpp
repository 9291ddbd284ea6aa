#include "support/pg_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <boost/url.hpp>

namespace latchkey::testing {

namespace {

constexpr int kPollMs = 20;

// Waits until fd is readable, the proxy stops or the stall ends; false when
// the proxy stops.
bool readable(int fd, const std::atomic<bool>& stopping, const std::atomic<bool>& stalled) {
  while (!stopping) {
    if (stalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) > 0) return true;
  }
  return false;
}

bool sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::uint32_t readBE32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

}  // namespace

// One proxied connection. silent: the loss happened on it, so nothing more
// goes either way; answer_lost: only the server's side is silenced.
struct PgProxy::Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> silent{false};
  std::atomic<bool> answer_lost{false};
  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

PgProxy::PgProxy(const std::string& server_url) : server_url_(server_url) {
  boost::urls::url_view u(server_url_);
  server_port_ = u.port_number();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 64) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

PgProxy::~PgProxy() {
  stopping_ = true;
  stalled_ = false;
  acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lk(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  ::close(listen_fd_);
}

std::string PgProxy::URL() const {
  boost::urls::url u(server_url_);
  u.set_host("127.0.0.1");
  u.set_port_number(static_cast<std::uint16_t>(port_));
  u.params().set("sslmode", "disable");
  return std::string(u.buffer());
}

void PgProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(server_port_));
    if (::connect(link->server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
    std::lock_guard lk(mu_);
    links_.push_back(link);
    pumps_.emplace_back([this, link] { clientToServer(link); });
    pumps_.emplace_back([this, link] { serverToClient(link); });
  }
}

// Reads the client's messages whole: first the untyped start-up packets
// (an SSL or GSS request is followed by another), then typed ones. A simple
// query "COMMIT" meets the armed loss.
void PgProxy::clientToServer(const std::shared_ptr<Link>& link) {
  std::string buf;
  bool started = false;
  char chunk[16384];
  while (readable(link->client, stopping_, stalled_)) {
    ssize_t n = ::recv(link->client, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    if (link->silent) continue;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t head = started ? 5 : 4;
      if (buf.size() < head) break;
      const std::size_t length = readBE32(buf.data() + (started ? 1 : 0)) + (started ? 1 : 0);
      if (buf.size() < length) break;
      std::string message = buf.substr(0, length);
      buf.erase(0, length);
      if (started) {
        std::lock_guard lk(record_mu_);
        if (recording_) {
          if (message[0] == 'B') {
            // The portal's name, then the statement's, both NUL-ended.
            const std::size_t portal_end = message.find('\0', 5);
            record_.push_back("bind " + std::string(message.c_str() + portal_end + 1));
          } else if (message[0] == 'Q') {
            record_.push_back("query " + std::string(message.c_str() + 5));
          } else if (message[0] == 'S') {
            record_.push_back("sync");
          }
        }
      }
      if (!started) {
        // Protocol 3.0 starts the session; the two requests do not.
        started = readBE32(message.data() + 4) == 196608u;
      } else if (message[0] == 'Q' && message.compare(5, std::string::npos, std::string("COMMIT\0", 7)) == 0) {
        Loss loss = next_loss_.exchange(Loss::kNone);
        if (loss != Loss::kNone) {
          link->answer_lost = true;
          if (loss == Loss::kCommitAnswer) sendAll(link->server, message.data(), message.size());
          link->silent = true;
          lost_ = true;
          if (stall_after_loss_) stalled_ = true;
          break;
        }
      }
      if (!sendAll(link->server, message.data(), message.size())) return;
    }
  }
  // The client went away: a lost link keeps its server side open, as a cut
  // network would, until the proxy ends.
  if (!link->silent) ::shutdown(link->server, SHUT_WR);
}

void PgProxy::serverToClient(const std::shared_ptr<Link>& link) {
  char chunk[16384];
  while (readable(link->server, stopping_, stalled_)) {
    ssize_t n = ::recv(link->server, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    if (link->silent || link->answer_lost) continue;
    if (!sendAll(link->client, chunk, static_cast<std::size_t>(n))) break;
  }
  if (!link->silent) ::shutdown(link->client, SHUT_WR);
}

}  // namespace latchkey::testing

namespace latchkey::testing {

void PgProxy::StartRecording() {
  std::lock_guard lk(record_mu_);
  record_.clear();
  recording_ = true;
}

std::vector<std::string> PgProxy::StopRecording() {
  std::lock_guard lk(record_mu_);
  recording_ = false;
  return std::move(record_);
}

}  // namespace latchkey::testing
