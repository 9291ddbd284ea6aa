// Whole requests through the real server: each input is written as it stands
// to a fresh connection of the service's HTTP server, running in this process
// with its real route table, middlewares and handlers, and everything the
// server answers is read back. The stores are real clients pointed at
// addresses that refuse at once (a PostgreSQL socket folder and a Redis
// socket that do not exist), so every route that needs a store gives its
// store-failure answer instead of waiting on a connection.
//
// LATCHKEY_FUZZ_HTTP_PORT picks the loopback port to listen on (default: any
// free one).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "db/pg.h"
#include "db/redis.h"
#include "fuzz_check.h"
#include "http/server.h"
#include "startup/components.h"
#include "startup/routes.h"

namespace {

namespace beast_http = boost::beast::http;
using namespace latchkey;  // NOLINT(google-build-using-namespace)

// A request may take this long, from connecting to the server's close,
// before the server counts as hung; a bcrypt hash under the sanitizers is
// the slowest thing a route does.
constexpr int kAnswerTimeoutMs = 20000;

unsigned short g_port = 0;
const http::Server* g_server = nullptr;

// libFuzzer runs this target with standard output and error closed (the
// service logs every request to them). The service still writes its logs to
// descriptors 1 and 2, so those must not be left free for the next socket to
// take: the logs would then be written into a connection.
void FillClosedStandardDescriptors() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null = ::open("/dev/null", O_WRONLY);
    FUZZ_CHECK(null >= 0);
    if (null != fd) {
      FUZZ_CHECK(::dup2(null, fd) == fd);
      ::close(null);
    }
  }
}

void StartServer() {
  FillClosedStandardDescriptors();
  auto pool = db::PgPool::Create("host=/nonexistent/latchkey-fuzz dbname=latchkey user=latchkey connect_timeout=2");
  FUZZ_CHECK(pool.has_value());
  db::RedisOptions redis_options;
  redis_options.transport = db::RedisOptions::Transport::kUnix;
  redis_options.path = "/nonexistent/latchkey-fuzz/redis.sock";
  auto redis = std::make_shared<db::RedisClient>(redis_options);

  startup::ComponentOptions component_options;
  component_options.tokens = services::TokenConfigFor(std::chrono::hours(24));
  component_options.frontend_url = "http://front.test";
  const startup::Components parts = startup::NewComponents(*pool, redis, component_options);
  // Kept for the life of the process: the server thread never ends.
  auto* router = startup::NewRouter(parts, {}).release();

  config::ServerConf serving;
  const char* port = std::getenv("LATCHKEY_FUZZ_HTTP_PORT");
  serving.Addr = std::string("127.0.0.1:") + (port != nullptr ? port : "0");
  serving.IOThreads = 1;
  serving.Workers = 2;
  // The fuzzer connects from loopback: trusting it lets the forwarding
  // headers of the inputs name the client.
  auto trusted = http::TrustedProxies::Parse("127.0.0.0/8, ::1");
  FUZZ_CHECK(trusted.has_value());
  serving.TrustedProxies = *trusted;
  auto* server = new http::Server(startup::ServerOptionsFor(serving), *router);
  if (Error err = server->Listen()) {
    std::fprintf(stderr, "listen: %s\n", ErrorText(err).c_str());
    std::abort();
  }
  g_port = server->Port();
  g_server = server;
  // The server serves until it fails; a failure ends the run with its cause,
  // rather than leaving every later input waiting for an answer.
  std::thread([server] {
    const Error err = server->Serve();
    latchkey::fuzz::PropertyFailed(("the server stopped serving: " + ErrorText(err)).c_str(), __FILE__, __LINE__);
  }).detach();
}

// The process gets libFuzzer's timer signal every few seconds, and a system
// call that it interrupts fails with EINTR: every call below is retried, and
// waits count against one deadline.
using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; false when it passes first.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    FUZZ_CHECK(errno == EINTR);
  }
}

[[noreturn]] void Unanswered(int fd) {
  // A server that neither answers nor closes is hung; say whether the
  // connection still stands, which tells a stalled server from a lost
  // connection.
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  latchkey::fuzz::PropertyFailed(connected ? "an answer within the time limit (the connection stands)"
                                           : "an answer within the time limit (the connection is gone)",
                                 __FILE__, __LINE__);
}

void Connect(int fd, Clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    // An interrupted connect goes on in the background: its outcome is
    // known once the socket is writable.
    if (err == EINTR) {
      if (!WaitFor(fd, POLLOUT, deadline)) Unanswered(fd);
      socklen_t len = sizeof err;
      FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0);
    }
  }
  if (err == 0) return;
  // Whether the server still holds its listening socket tells a refused
  // connection from a server that lost the socket it listens on.
  const std::string what =
      std::string("a connection to the server: ") + std::strerror(err) +
      (g_server->Port() == g_port ? " (the server still listens)" : " (the server lost its socket)");
  latchkey::fuzz::PropertyFailed(what.c_str(), __FILE__, __LINE__);
}

// Writes the request, ends the sending side and reads until the server
// closes the connection.
std::string Exchange(std::string_view request) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  // Each connection leaves a TIME_WAIT behind for a minute, and at a
  // thousand connections a second one source address would run out of
  // ports. Each connection comes from the next of 65024 loopback addresses
  // instead.
  static unsigned counter = 0;
  const unsigned slot = counter++ % (254 * 256);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl((127U << 24) | (1U << 16) | ((slot / 254) << 8) | (slot % 254 + 1));
  FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0);
  Connect(fd, deadline);
  // The server may stop reading early (a refused request); what it did not
  // read is simply not sent.
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char buf[8192];
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) Unanswered(fd);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

// Reads one message from the front of bytes into out; false when what is
// there is not one whole message. header_read tells whether its header could
// be read all the same, in which case out holds that header.
template <bool isRequest>
bool ReadMessage(std::string_view& bytes, bool skip_body, beast_http::message<isRequest, beast_http::string_body>& out,
                 bool* header_read = nullptr) {
  beast_http::parser<isRequest, beast_http::string_body> parser;
  parser.eager(true);
  parser.skip(skip_body);
  parser.header_limit(UINT32_MAX);
  parser.body_limit(std::uint64_t{1} << 30);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == beast_http::error::need_more) ec = {};
    if (ec || n == 0) break;  // malformed, or cut short
  }
  if (header_read != nullptr) *header_read = parser.is_header_done();
  const bool done = parser.is_done();
  if (done) bytes.remove_prefix(used);
  out = parser.release();
  return done;
}

// For each request of the input that the server answers, whether it is a
// HEAD request, whose answer announces a body it does not carry. A request
// whose header can be read but not its body is refused with an answer
// shaped for its method; reading stops there.
std::vector<bool> HeadRequests(std::string_view bytes) {
  std::vector<bool> out;
  while (!bytes.empty()) {
    beast_http::request<beast_http::string_body> req;
    bool header_read = false;
    const bool whole = ReadMessage<true>(bytes, false, req, &header_read);
    if (header_read) out.push_back(req.method() == beast_http::verb::head);
    if (!whole) break;
  }
  return out;
}

std::string Shown(std::string_view bytes) {
  std::string shown;
  for (unsigned char ch : bytes) {
    if (ch >= 0x20 && ch < 0x7F) {
      shown.push_back(static_cast<char>(ch));
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", ch);
      shown += esc;
    }
  }
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Started with the first input rather than at initialisation: libFuzzer's
  // merge runs a controlling process that never runs an input, and it must
  // not hold the port its worker listens on.
  static const bool started = (StartServer(), true);
  (void)started;
  const std::string_view request = latchkey::fuzz::Text(data, size);
  const std::string received = Exchange(request);

  // Everything the server sent is a sequence of whole responses, one (after
  // any interim 100) per request it read.
  const std::vector<bool> head = HeadRequests(request);
  std::size_t answered = 0;
  std::string_view rest = received;
  while (!rest.empty()) {
    beast_http::response<beast_http::string_body> res;
    const bool skip = answered < head.size() && head[answered];
    if (!ReadMessage<false>(rest, skip, res)) {
      latchkey::fuzz::PropertyFailed(("the answer is a sequence of responses: " + Shown(received)).c_str(), __FILE__,
                                     __LINE__);
    }
    const unsigned status = res.result_int();
    FUZZ_CHECK(status >= 100 && status <= 599);
    if (status / 100 == 1) {
      FUZZ_CHECK(status == 100);
      continue;
    }
    ++answered;
    if (status != 204 && status != 304) FUZZ_CHECK(res.has_content_length());
    // An empty 500 is the recovery middleware's answer: something in a
    // handler threw. Store failures are answered with a JSON error.
    FUZZ_CHECK(!(status == 500 && res.body().empty() && !skip));
  }
  return 0;
}
