#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "http/router.h"
#include "middleware/error.h"
#include "middleware/logging.h"
#include "middleware/ratelimit.h"
#include "models/api_error.h"
#include "support/error_bodies.h"
#include "support/sockets.h"
#include "support/stores.h"

using latchkey::testing::kTooManyRequestsBody;

namespace latchkey::middleware {
namespace {

namespace beast_http = boost::beast::http;
using services::LoginRateLimit;
using services::RegisterRateLimit;

http::Request post(const std::string& target, const std::string& body = "{}") {
  http::Request req{beast_http::verb::post, target, 11};
  req.set(beast_http::field::content_type, "application/json");
  req.set(beast_http::field::user_agent, "ratelimit-test");
  req.body() = body;
  req.prepare_payload();
  return req;
}

std::string header(const http::Response& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? "<none>" : std::string(it->value());
}

// The route chains of sign-in and registration with stand-in handlers: the
// sign-in knows one password (kRight) and refuses the credentials otherwise
// (an attached 401), the registration always succeeds.
constexpr const char* kRight = "the right one";

class RateLimitRoutes {
 public:
  explicit RateLimitRoutes(std::shared_ptr<db::RedisClient> redis) {
    auto limiter = services::NewRateLimiter(std::move(redis));
    router_.Use(LoggingMiddleware());
    router_.Use(middleware::errorMiddleware());
    router_.Handle("POST", "/oauth/session/login",
                   {SignInLimit(limiter, LoginRateLimit, LoginKeyFn(64)), [this](http::Context& c) {
                      ++handled_;
                      if (boost::json::parse(c.Body()).at("password") == kRight) return c.JSONText(200, "{}");
                      c.credentials_refused = true;
                      c.AttachError(models::ErrUnauthorized);
                    }});
    router_.Handle("POST", "/api/v1/auth/register",
                   {RateLimit(limiter, RegisterRateLimit, IPKeyFn("register", 64)), [this](http::Context& c) {
                      ++handled_;
                      c.JSONText(201, R"({"id":"x"})");
                    }});
  }

  http::Response Login(const std::string& ip, const std::string& email = "ada@example.test",
                       const std::string& password = "a wrong guess") const {
    const std::string body = boost::json::serialize(boost::json::object{{"email", email}, {"password", password}});
    return router_.Dispatch(post("/oauth/session/login", body), ip);
  }
  http::Response Register(const std::string& ip) const { return router_.Dispatch(post("/api/v1/auth/register"), ip); }
  int Handled() const { return handled_; }

 private:
  http::Router router_;
  std::atomic<int> handled_{0};
};

class RateLimitMiddlewareTest : public ::testing::Test {
 protected:
  testing::TestRedis redis_;
  RateLimitRoutes routes_{redis_.Client()};
};

TEST_F(RateLimitMiddlewareTest, SignInCountsOnlyFailuresPerAddressAndPerAccount) {
  const std::string address_key = "login:203.0.113.7";
  const std::string account_key = AccountKey("ada@example.test");
  // Successful sign-ins cost nothing.
  for (int i = 0; i < 12; ++i) {
    http::Response res = routes_.Login("203.0.113.7", "ada@example.test", kRight);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(header(res, "X-RateLimit-Remaining"), "10");
  }
  EXPECT_EQ(redis_.Client()->Get("rl_count:" + address_key).value_or(std::nullopt), std::nullopt);

  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE("failure " + std::to_string(i));
    http::Response res = routes_.Login("203.0.113.7");
    EXPECT_EQ(res.result_int(), 401u);  // the handler's own error answer keeps the headers
    EXPECT_EQ(res.body(), models::ErrUnauthorized->JSON());
    EXPECT_EQ(header(res, "X-RateLimit-Limit"), "10");
    EXPECT_EQ(header(res, "X-RateLimit-Remaining"), std::to_string(10 - i));
    EXPECT_EQ(header(res, "Retry-After"), "<none>");
  }
  // Now even the right password waits, and waiting is not counted.
  for (int i = 0; i < 2; ++i) {
    http::Response res = routes_.Login("203.0.113.7", "ada@example.test", kRight);
    EXPECT_EQ(res.result_int(), 429u);
    EXPECT_EQ(res.body(), kTooManyRequestsBody);
    EXPECT_EQ(header(res, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(header(res, "X-RateLimit-Limit"), "10");
    EXPECT_EQ(header(res, "X-RateLimit-Remaining"), "0");
    const int wait = std::stoi(header(res, "Retry-After"));
    EXPECT_GT(wait, 890);
    EXPECT_LE(wait, 900);
  }
  EXPECT_EQ(routes_.Handled(), 22);
  for (const std::string& key : {address_key, account_key}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(redis_.Client()->Get("rl_count:" + key).value_or(std::nullopt), "10");
    EXPECT_EQ(redis_.Client()->Exists("rl_block:" + key).value_or(false), true);
  }
  EXPECT_TRUE(account_key.starts_with("login_account:"));
  EXPECT_EQ(account_key.find("ada"), std::string::npos);

  struct Case {
    std::string name;
    std::string ip;
    std::string email;
    unsigned want_status;
  };
  const Case cases[] = {
      {"the account from another address", "203.0.113.8", "ada@example.test", 429},
      {"another account from the address", "203.0.113.7", "bob@example.test", 429},
      {"another account from another address", "203.0.113.8", "bob@example.test", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(routes_.Login(c.ip, c.email, kRight).result_int(), c.want_status);
  }
  // The other route is counted apart.
  http::Response reg = routes_.Register("203.0.113.7");
  EXPECT_EQ(reg.result_int(), 201u);
  EXPECT_EQ(header(reg, "X-RateLimit-Remaining"), "4");
}

TEST_F(RateLimitMiddlewareTest, SixthRegistrationRefused) {
  for (int i = 1; i <= 5; ++i) {
    http::Response res = routes_.Register("198.51.100.4");
    EXPECT_EQ(res.result_int(), 201u) << "registration " << i;
    EXPECT_EQ(header(res, "X-RateLimit-Limit"), "5");
    EXPECT_EQ(header(res, "X-RateLimit-Remaining"), std::to_string(5 - i));
  }
  http::Response res = routes_.Register("198.51.100.4");
  EXPECT_EQ(res.result_int(), 429u);
  EXPECT_EQ(res.body(), kTooManyRequestsBody);
  EXPECT_EQ(header(res, "X-RateLimit-Limit"), "5");
  EXPECT_EQ(header(res, "X-RateLimit-Remaining"), "0");
  // Every refused registration renews the counter: the wait is a whole hour.
  EXPECT_EQ(header(res, "Retry-After"), "3600");
  EXPECT_EQ(routes_.Handled(), 5);
  EXPECT_EQ(redis_.Client()->Exists("rl_block:register:198.51.100.4").value_or(true), false);
}

TEST_F(RateLimitMiddlewareTest, RefusalIsLoggedWithoutErrors) {
  // Fill the registration counter, then log one more failed sign-in and one
  // refused registration.
  for (int i = 0; i < 5; ++i) (void)routes_.Register("192.0.2.1");
  ::testing::internal::CaptureStderr();
  (void)routes_.Login("192.0.2.1");
  (void)routes_.Register("192.0.2.1");
  const std::string out = ::testing::internal::GetCapturedStderr();

  std::vector<boost::json::object> lines;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const size_t brace = line.find('{');
    if (brace == std::string::npos) continue;
    lines.push_back(boost::json::parse(line.substr(brace)).as_object());
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0].at("path").as_string(), "/oauth/session/login");
  EXPECT_EQ(lines[0].at("status").as_int64(), 401);
  ASSERT_TRUE(lines[0].contains("errors"));
  EXPECT_EQ(boost::json::serialize(lines[0].at("errors")), R"(["unauthorized"])");

  EXPECT_EQ(lines[1].at("path").as_string(), "/api/v1/auth/register");
  EXPECT_EQ(lines[1].at("status").as_int64(), 429);
  EXPECT_EQ(lines[1].at("client_ip").as_string(), "192.0.2.1");
  EXPECT_FALSE(lines[1].contains("errors"));
}

TEST(RateLimitMiddlewareDownTest, UnreachableRedisLetsEverythingThrough) {
  auto options = db::ParseRedisURL("redis://127.0.0.1:" + std::to_string(latchkey::testing::FreeLoopbackPort()));
  ASSERT_TRUE(options.has_value());
  RateLimitRoutes routes(std::make_shared<db::RedisClient>(*options));

  for (int i = 0; i < 12; ++i) {
    http::Response login = routes.Login("203.0.113.7");
    EXPECT_EQ(login.result_int(), 401u);
    EXPECT_EQ(header(login, "Retry-After"), "<none>");
    EXPECT_EQ(header(login, "X-RateLimit-Limit"), "10");
    EXPECT_EQ(header(login, "X-RateLimit-Remaining"), "0");
    http::Response reg = routes.Register("203.0.113.7");
    EXPECT_EQ(reg.result_int(), 201u);
    EXPECT_EQ(header(reg, "X-RateLimit-Limit"), "5");
    EXPECT_EQ(header(reg, "X-RateLimit-Remaining"), "0");
  }
  EXPECT_EQ(routes.Handled(), 24);
}

TEST(RateLimitKeysTest, KeysAndNumbers) {
  struct KeyCase {
    std::string name;
    KeyFunc fn;
    std::string ip;
    std::string want;
  };
  const KeyCase keys[] = {
      {"sign-in, IPv4", LoginKeyFn(64), "203.0.113.7", "login:203.0.113.7"},
      {"sign-in, IPv6 by its /64", LoginKeyFn(64), "2001:db8::1", "login:2001:db8::/64"},
      {"sign-in, IPv6 by its /48", LoginKeyFn(48), "2001:db8:1:2::1", "login:2001:db8:1::/48"},
      {"sign-in, unknown address", LoginKeyFn(64), "", "login:"},
      {"registration", IPKeyFn("register", 64), "203.0.113.7", "register:203.0.113.7"},
      {"registration, IPv6", IPKeyFn("register", 64), "2001:db8:1:2:3::9", "register:2001:db8:1:2::/64"},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.name);
    http::Context ctx(post("/x"), c.ip);
    EXPECT_EQ(c.fn(ctx), c.want);
  }

  struct NumberCase {
    long long n;
    std::string want;
  };
  const NumberCase numbers[] = {{0, "0"}, {-1, "0"},  {-9000000000LL, "0"},
                                {7, "7"}, {10, "10"}, {1234567890123LL, "1234567890123"}};
  for (const auto& c : numbers) EXPECT_EQ(itoa(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace latchkey::middleware
