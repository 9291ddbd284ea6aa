#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "util/coroutine.h"
#include "util/deadline.h"

namespace latchkey::http {
namespace {

using testing::ClientResponse;
using testing::HttpConnection;
using testing::SendRequest;

// Lets a test hold requests until enough of them run at once. Requests
// wait as a store call does, without holding their I/O thread.
class Gate {
 public:
  explicit Gate(int want) : want_(want) {}
  // True when `want` requests have arrived while this one waited.
  bool Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    waiters_.NotifyAll();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived_ < want_) {
      if (!waiters_.WaitUntil(lock, until)) break;
    }
    return arrived_ >= want_;
  }

 private:
  std::mutex mu_;
  WaitQueue waiters_;
  int want_;
  int arrived_ = 0;
};

// A latch that requests and test threads alike can wait on.
class Latch {
 public:
  void CountDown() {
    std::lock_guard lock(mu_);
    open_ = true;
    waiters_.NotifyAll();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    while (!open_) (void)waiters_.WaitUntil(lock, std::nullopt);
  }

 private:
  std::mutex mu_;
  WaitQueue waiters_;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    router_.Handle("GET", "/hello", {[](Context& c) { c.Data(200, "text/plain", "hello"); }});
    router_.Handle("POST", "/echo", {[this](Context& c) {
                     ++echo_calls_;
                     c.Data(200, "application/octet-stream", c.Body());
                   }});
    router_.Handle("GET", "/empty", {[](Context& c) { c.Status(204); }});
    router_.Handle("GET", "/ip", {[](Context& c) { c.Data(200, "text/plain", c.ClientIP()); }});
    router_.Handle("GET", "/gate", {[this](Context& c) { c.Data(gate_.Arrive() ? 200 : 500, "text/plain", ""); }});
    router_.Handle("GET", "/block", {[this](Context& c) {
                     entered_.CountDown();
                     release_.Wait();
                     c.Data(200, "text/plain", "late");
                   }});
    // Sets a deadline of its own, then waits until a second request has
    // done the same on the same thread, and tells how much of its own is left.
    router_.Handle(
        "GET", "/own-deadline/:s", {[this](Context& c) {
          DeadlineScope scope(std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(c.Param("s"))));
          const bool met = pair_.Arrive();
          const auto left = std::chrono::duration_cast<std::chrono::seconds>(CurrentDeadline().value() -
                                                                             std::chrono::steady_clock::now());
          c.Data(met ? 200 : 500, "text/plain", std::to_string(left.count()));
        }});
    router_.Handle("GET", "/n/:n", {[](Context& c) { c.Data(200, "text/plain", "n=" + c.Param("n")); }});
    router_.Handle("POST", "/small", {[](Context& c) { c.Data(200, "text/plain", c.Body()); }}, 16);
    router_.Handle("GET", "/deadline", {[](Context& c) {
                     auto deadline = CurrentDeadline();
                     auto left = deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                *deadline - std::chrono::steady_clock::now())
                                          : std::chrono::milliseconds(-1);
                     c.Data(200, "text/plain", std::to_string(left.count()));
                   }});
  }

  ~ServerTest() override { StopServer(); }

  void StartServer(ServerOptions options = {}) {
    options.addr = "127.0.0.1:0";
    if (options.io_threads == 0) options.io_threads = 2;
    if (options.workers == 0) options.workers = 4;
    server_ = std::make_unique<Server>(options, router_);
    Error err = server_->Listen();
    ASSERT_EQ(err, nullptr) << ErrorText(err);
    ASSERT_NE(server_->Port(), 0);
    serving_ = std::thread([this] { serve_error_ = server_->Serve(); });
  }

  void StopServer() {
    if (!server_) return;
    server_->Stop();
    if (serving_.joinable()) serving_.join();
    EXPECT_EQ(serve_error_, nullptr) << ErrorText(serve_error_);
    server_.reset();
  }

  unsigned short Port() const { return server_->Port(); }

  Router router_;
  Gate gate_{4};
  Gate pair_{2};
  std::atomic<int> echo_calls_{0};
  Latch entered_;
  Latch release_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Error serve_error_;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  StartServer();
  HttpConnection conn(Port());
  ASSERT_EQ(conn.ConnectError(), nullptr);

  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string want_body;
    std::optional<std::string> content_length;
  };
  const Case cases[] = {
      {"GET", "/hello", "", 200, "hello", "5"},     {"POST", "/echo", "ping", 200, "ping", "4"},
      {"GET", "/empty", "", 204, "", std::nullopt}, {"GET", "/missing", "", 404, "404 page not found", "18"},
      {"GET", "/hello", "", 200, "hello", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = conn.Send(c.method, c.target, c.body);
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want_body);
    EXPECT_EQ(r->Header("Content-Length"), c.content_length);
    EXPECT_EQ(r->Header("Connection"), std::nullopt);
  }
}

TEST_F(ServerTest, ConnectionEndsWhenTheClientAsksOrSpeaksHTTP10) {
  StartServer();
  {
    HttpConnection conn(Port());
    auto r = conn.Send("GET", "/hello", "", {{"Connection", "close"}});
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10)));
  }
  {
    HttpConnection conn(Port());
    ASSERT_EQ(conn.SendRaw("GET /hello HTTP/1.0\r\nHost: x\r\n\r\n"), nullptr);
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10)));
  }
}

TEST_F(ServerTest, OversizedRequestsAreRefusedAndTheConnectionClosed) {
  ServerOptions options;
  options.body_limit = 1024;
  options.header_limit = 2048;
  StartServer(options);

  {
    // Exactly at the limit is fine.
    auto r = SendRequest(Port(), "POST", "/echo", std::string(1024, 'a'));
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(1024, 'a'));
  }
  EXPECT_EQ(echo_calls_.load(), 1);

  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"declared body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'b'), 413},
      {"chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'c') +
           "\r\n10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n",
       413},
      {"header over the limit", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n", 431},
      {"malformed request line", "NOT HTTP AT ALL\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(Port());
    ASSERT_EQ(conn.SendRaw(c.raw), nullptr);
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10)));
  }
  EXPECT_EQ(echo_calls_.load(), 1);
}

TEST_F(ServerTest, ARouteOfItsOwnLimitRefusesLargerBodies) {
  ServerOptions options;
  options.body_limit = 1024;  // for routes without a limit of their own, and for no route
  StartServer(options);
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"at the route's limit", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'a'),
       200},
      {"declared over the route's limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'a'), 413},
      {"chunked over the route's limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'c') +
           "\r\n1\r\nc\r\n0\r\n\r\n",
       413},
      {"another route takes the server's limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'e'), 200},
      {"no route takes the server's limit",
       "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'n'), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(Port());
    ASSERT_EQ(conn.SendRaw(c.raw), nullptr);
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(r->body, "413 Payload Too Large");
      EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10)));
    }
  }
}

TEST_F(ServerTest, HandlersRunUnderTheRequestDeadline) {
  ServerOptions options;
  options.request_timeout = std::chrono::seconds(30);
  StartServer(options);
  auto r = SendRequest(Port(), "GET", "/deadline");
  ASSERT_TRUE(r) << ErrorText(r.error());
  const long left = std::stol(r->body);
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 30000);
}

// Two requests interleaved on one I/O thread: each keeps the deadline it
// set, though the other set its own while it waited.
TEST_F(ServerTest, InterleavedRequestsOnOneThreadKeepTheirOwnDeadlines) {
  ServerOptions options;
  options.io_threads = 1;
  options.request_timeout = std::chrono::seconds(120);
  StartServer(options);
  Result<ClientResponse> longer = ClientResponse{};
  std::thread first([&] { longer = SendRequest(Port(), "GET", "/own-deadline/90"); });
  auto shorter = SendRequest(Port(), "GET", "/own-deadline/30");
  first.join();
  ASSERT_TRUE(longer) << ErrorText(longer.error());
  ASSERT_TRUE(shorter) << ErrorText(shorter.error());
  ASSERT_EQ(longer->status, 200);
  ASSERT_EQ(shorter->status, 200);
  EXPECT_GT(std::stol(longer->body), 60);
  EXPECT_LE(std::stol(shorter->body), 30);
  EXPECT_GT(std::stol(shorter->body), 0);
}

// With as many requests in progress as allowed and the queue full, a routed
// request is refused at once; requests that need none (no route, a redirect) are
// still answered, and the held ones finish afterwards.
TEST_F(ServerTest, AFullQueueIsAnsweredUnavailableAndUnroutedRequestsStillAnswer) {
  ServerOptions options;
  options.workers = 1;
  options.queue_limit = 1;
  StartServer(options);
  Result<ClientResponse> held = ClientResponse{};
  std::thread holder([&] { held = SendRequest(Port(), "GET", "/block"); });
  entered_.Wait();  // the only turn is taken

  // Two more: one waits in the queue, the other finds it full. Which is
  // which depends on arrival; exactly one of them is refused.
  std::atomic<int> refused{0};
  std::latch one_answered{1};
  std::vector<Result<ClientResponse>> results(2, ClientResponse{});
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      results[i] = SendRequest(Port(), "GET", "/hello");
      if (results[i] && results[i]->status == 503) ++refused;
      one_answered.count_down();
    });
  }
  one_answered.wait();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(server_->Shed(), 1u);

  auto missing = SendRequest(Port(), "GET", "/missing");
  ASSERT_TRUE(missing) << ErrorText(missing.error());
  EXPECT_EQ(missing->status, 404);
  auto redirect = SendRequest(Port(), "GET", "/hello/");
  ASSERT_TRUE(redirect) << ErrorText(redirect.error());
  EXPECT_EQ(redirect->status, 301);

  release_.CountDown();
  holder.join();
  for (auto& t : clients) t.join();
  ASSERT_TRUE(held) << ErrorText(held.error());
  EXPECT_EQ(held->body, "late");
  int served = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << ErrorText(r.error());
    if (r->status == 503) {
      EXPECT_EQ(r->Header("Retry-After"), "1");
      EXPECT_EQ(r->body, "503 Service Unavailable");
    } else {
      EXPECT_EQ(r->status, 200);
      ++served;
    }
  }
  EXPECT_EQ(served, 1);
}

// A transfer coding other than chunked last leaves the body's end unknown:
// reading such a request as bodiless would take its body for the next
// request on the connection.
TEST_F(ServerTest, RequestsWithoutADeterminableBodyLengthAreRefused) {
  StartServer();
  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"gzip alone", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /hello HTTP/1.1\r\n\r\n"},
      {"chunked before gzip",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"identity", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(Port());
    ASSERT_EQ(conn.SendRaw(c.raw), nullptr);
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10)));
  }
  EXPECT_EQ(echo_calls_.load(), 0);

  // Chunked as the last coding still works.
  HttpConnection conn(Port());
  ASSERT_EQ(conn.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\nhello\r\n0\r\n\r\n"),
            nullptr);
  auto r = conn.ReadResponse();
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  StartServer();
  HttpConnection conn(Port());
  ASSERT_EQ(conn.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"),
            nullptr);
  auto interim = conn.ReadResponse();
  ASSERT_TRUE(interim) << ErrorText(interim.error());
  EXPECT_EQ(interim->status, 100);
  ASSERT_EQ(conn.SendRaw("hello"), nullptr);
  auto r = conn.ReadResponse();
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, IdleAndSlowConnectionsAreClosed) {
  ServerOptions options;
  options.idle_timeout = std::chrono::seconds(1);
  options.read_timeout = std::chrono::seconds(1);
  options.first_byte_timeout = std::chrono::seconds(1);
  StartServer(options);
  {
    // Idle after a complete exchange.
    HttpConnection conn(Port());
    auto r = conn.Send("GET", "/hello");
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(15)));
  }
  {
    // A request that never completes.
    HttpConnection conn(Port());
    ASSERT_EQ(conn.SendRaw("GET /hello HTTP/1.1\r\nHost: x\r\n"), nullptr);
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(15)));
  }
  {
    // A connection that never sends anything.
    HttpConnection conn(Port());
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(15)));
  }
}

// A new connection waits for its first byte by its own timeout, not by the
// longer read timeout of a request under way.
TEST_F(ServerTest, ASilentNewConnectionIsClosedByTheFirstByteTimeout) {
  ServerOptions options;
  options.read_timeout = std::chrono::seconds(120);
  options.first_byte_timeout = std::chrono::seconds(1);
  StartServer(options);
  HttpConnection conn(Port());
  EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(15)));
}

TEST_F(ServerTest, RequestsRunConcurrently) {
  StartServer();
  std::vector<std::thread> clients;
  std::vector<int> statuses(4, 0);
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      auto r = SendRequest(Port(), "GET", "/gate");
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : clients) t.join();
  // Each request waited until all four were running at the same time.
  EXPECT_EQ(statuses, std::vector<int>(4, 200));
}

TEST_F(ServerTest, ManyClientsGetTheirOwnAnswers) {
  StartServer();
  constexpr int kClients = 8;
  constexpr int kRequests = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      HttpConnection conn(Port());
      for (int j = 0; j < kRequests; ++j) {
        const std::string n = std::to_string(i * 1000 + j);
        auto r = conn.Send("GET", "/n/" + n);
        if (!r || r->status != 200 || r->body != "n=" + n) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ServerTest, ClientAddressHonoursTrustedProxies) {
  struct Case {
    const char* name;
    const char* trusted;
    std::string want;
  };
  const Case cases[] = {
      {"peer not trusted", "", "127.0.0.1"},
      {"peer is a trusted proxy", "127.0.0.1", "198.51.100.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    auto trusted = TrustedProxies::Parse(c.trusted);
    ASSERT_TRUE(trusted);
    options.trusted_proxies = *trusted;
    StartServer(options);
    auto r = SendRequest(Port(), "GET", "/ip", "", {{"X-Forwarded-For", "198.51.100.4"}});
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->body, c.want);
    StopServer();
  }
}

TEST_F(ServerTest, StoppingWithARequestInFlightLeavesItUnanswered) {
  StartServer();
  Result<ClientResponse> got = ClientResponse{};
  std::thread client([&] { got = SendRequest(Port(), "GET", "/block"); });
  entered_.Wait();
  server_->Stop();
  serving_.join();
  // The handler could go on only after serving ended: the server's teardown
  // ends it where it waits, and the connection goes unanswered.
  release_.CountDown();
  StopServer();
  client.join();
  EXPECT_FALSE(got.has_value());
}

// How one fresh connection fared: what a proxy sees when it sends a request
// right after connecting to a server that is stopping.
enum class Fate { kRefused, kAnswered, kClosedUnanswered, kReset };

Fate RequestOnAFreshConnection(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Fate::kRefused;
  }
  const std::string request = "GET /hello HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  std::string got;
  Fate fate = Fate::kClosedUnanswered;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) fate = Fate::kReset;
  char buf[512];
  while (fate != Fate::kReset) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fate = Fate::kReset;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.starts_with("HTTP/1.1 200 OK")) return Fate::kAnswered;
  return got.empty() ? fate : Fate::kClosedUnanswered;
}

// Clients that connect and send at once, as a proxy does, while the server
// begins a graceful stop: each connection it accepted answers its request.
// (A connection closed unanswered is one whose request a proxy may not send
// elsewhere.) The kernel resets a connection that completes its handshake
// just as the listening socket closes; a proxy tells that apart (its request
// never reached the server), so resets are only reported.
TEST_F(ServerTest, AGracefulStopAnswersEveryRequestSentOnAnAcceptedConnection) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartServer();
    const unsigned short port = Port();
    std::atomic<int> answered{0}, unanswered{0}, reset{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        for (;;) {
          switch (RequestOnAFreshConnection(port)) {
            case Fate::kRefused:
              return;
            case Fate::kAnswered:
              ++answered;
              break;
            case Fate::kClosedUnanswered:
              ++unanswered;
              break;
            case Fate::kReset:
              ++reset;
              break;
          }
        }
      });
    }
    for (int waited = 0; answered.load() < 200 && waited < 20000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_->Shutdown();
    for (auto& t : clients) t.join();
    serving_.join();
    EXPECT_EQ(serve_error_, nullptr) << ErrorText(serve_error_);
    server_.reset();
    EXPECT_GE(answered.load(), 200) << "the stop began before the load was up";
    EXPECT_EQ(unanswered.load(), 0) << answered.load() << " answered, " << reset.load() << " reset";
  }
}

TEST_F(ServerTest, ListenReportsAddressesItCannotUse) {
  StartServer();
  const std::string taken = "127.0.0.1:" + std::to_string(Port());
  struct Case {
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: address 127.0.0.1:70000: invalid port"},
      {"8080", "listen tcp 8080: address 8080: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    ServerOptions options;
    options.addr = c.addr;
    options.io_threads = 1;
    options.workers = 1;
    Server other(options, router_);
    EXPECT_EQ(ErrorText(other.Listen()), c.want);
  }
}

TEST_F(ServerTest, ListensOnIPv6LoopbackAndAllAddresses) {
  for (const char* addr : {"[::1]:0", ":0"}) {
    SCOPED_TRACE(addr);
    ServerOptions options;
    options.addr = addr;
    options.io_threads = 1;
    options.workers = 1;
    Server server(options, router_);
    Error err = server.Listen();
    ASSERT_EQ(err, nullptr) << ErrorText(err);
    EXPECT_NE(server.Port(), 0);
    if (std::string(addr) == ":0") {
      std::thread serving([&] { (void)server.Serve(); });
      auto r = SendRequest(server.Port(), "GET", "/ip");
      server.Stop();
      serving.join();
      ASSERT_TRUE(r) << ErrorText(r.error());
      // An IPv4 client of the dual-stack socket appears in its IPv4 form.
      EXPECT_EQ(r->body, "127.0.0.1");
    }
  }
}

}  // namespace
}  // namespace latchkey::http
