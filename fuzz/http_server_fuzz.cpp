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
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "db/pg.h"
#include "db/redis.h"
#include "fuzz_check.h"
#include "handlers/auth_handler.h"
#include "handlers/clients_handler.h"
#include "handlers/consent_handler.h"
#include "handlers/oauth_handler.h"
#include "handlers/positions_handler.h"
#include "http/server.h"
#include "repositories/oauth_repository.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "services/ratelimiter.h"
#include "services/service.h"
#include "startup/routes.h"

namespace {

namespace beast_http = boost::beast::http;
using namespace latchkey;  // NOLINT(google-build-using-namespace)

// A request may take this long before the server counts as hung; a bcrypt
// hash under the sanitizers is the slowest thing a route does.
constexpr int kAnswerTimeoutMs = 20000;

unsigned short g_port = 0;

void StartServer() {
  auto pool = db::PgPool::Create("host=/nonexistent/latchkey-fuzz dbname=latchkey user=latchkey connect_timeout=2");
  FUZZ_CHECK(pool.has_value());
  db::RedisOptions redis_options;
  redis_options.transport = db::RedisOptions::Transport::kUnix;
  redis_options.path = "/nonexistent/latchkey-fuzz/redis.sock";
  auto redis = std::make_shared<db::RedisClient>(redis_options);

  auto users = repositories::NewUserRepository(*pool);
  auto oauth = repositories::NewOAuthRepository(*pool);
  auto positions = repositories::NewPositionRepository(*pool);
  services::TokenConfig tokens{std::chrono::hours(24), std::chrono::hours(24 * 7)};
  auto svc = std::make_shared<services::Service>(users, oauth, positions, redis, tokens);
  // Kept for the life of the process: the server thread never ends.
  auto* router = startup::NewRouter(handlers::NewAuthHandler(svc), handlers::NewOAuthHandler(svc, "http://front.test"),
                                    handlers::NewConsentHandler(svc), handlers::NewPositionsHandler(svc),
                                    handlers::NewClientsHandler(svc), svc, oauth, services::NewRateLimiter(redis))
                     .release();

  http::ServerOptions options;
  const char* port = std::getenv("LATCHKEY_FUZZ_HTTP_PORT");
  options.addr = std::string("127.0.0.1:") + (port != nullptr ? port : "0");
  options.io_threads = 1;
  options.workers = 2;
  // The fuzzer connects from loopback: trusting it lets the forwarding
  // headers of the inputs name the client.
  auto trusted = http::TrustedProxies::Parse("127.0.0.0/8, ::1");
  FUZZ_CHECK(trusted.has_value());
  options.trusted_proxies = *trusted;
  auto* server = new http::Server(options, *router);
  if (Error err = server->Listen()) {
    std::fprintf(stderr, "listen: %s\n", ErrorText(err).c_str());
    std::abort();
  }
  g_port = server->Port();
  std::thread([server] { (void)server->Serve(); }).detach();
}

// Writes the request, ends the sending side and reads until the server
// closes the connection.
std::string Exchange(std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  // The server may stop reading early (a refused request); what it did not
  // read is simply not sent.
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kAnswerTimeoutMs);
    FUZZ_CHECK(ready > 0);  // a server that neither answers nor closes is hung
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  // Closing with a reset leaves no TIME_WAIT behind, so millions of
  // connections do not use up the loopback's ports.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return received;
}

// Reads one response from the front of bytes; false when it is not one.
bool ReadResponse(std::string_view& bytes, bool skip_body, beast_http::response<beast_http::string_body>& out) {
  beast_http::response_parser<beast_http::string_body> parser;
  parser.eager(true);
  parser.skip(skip_body);
  parser.body_limit(std::uint64_t{1} << 30);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == beast_http::error::need_more) ec = {};
    if (ec || n == 0) return false;  // malformed, or cut short
  }
  bytes.remove_prefix(used);
  out = parser.release();
  return true;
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

  // Everything the server sent is a sequence of whole responses.
  std::string_view rest = received;
  const bool head = request.find("HEAD") != std::string_view::npos;
  while (!rest.empty()) {
    beast_http::response<beast_http::string_body> res;
    std::string_view attempt = rest;
    bool ok = ReadResponse(attempt, false, res);
    // The answer to HEAD announces a body it does not carry.
    if (!ok && head) {
      attempt = rest;
      ok = ReadResponse(attempt, true, res);
    }
    FUZZ_CHECK(ok);
    rest = attempt;
    const unsigned status = res.result_int();
    FUZZ_CHECK(status >= 100 && status <= 599);
    if (status / 100 == 1) {
      FUZZ_CHECK(status == 100);
      continue;
    }
    if (status != 204 && status != 304) FUZZ_CHECK(res.has_content_length());
    // An empty 500 is the recovery middleware's answer: something in a
    // handler threw. Store failures are answered with a JSON error.
    FUZZ_CHECK(!(status == 500 && res.body().empty() && !head));
  }
  return 0;
}
