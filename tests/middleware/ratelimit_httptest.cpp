// The rate limits on the real routes, through the real server: whose address
// is counted, and the answers a client sees.
#include <gtest/gtest.h>

#include "handlers/oauth_httptest_support.h"
#include "middleware/ratelimit.h"
#include "support/app.h"
#include "support/error_bodies.h"

using latchkey::testing::kTooManyRequestsBody;

namespace latchkey::middleware {
namespace {

using testing::AppOptions;
using testing::Headers;
using testing::HttpResult;
using testing::TestApp;

std::string counter(TestApp& app, const std::string& key) {
  auto r = app.redis().Get("rl_count:" + key);
  if (!r) return "<error: " + ErrorText(r.error()) + ">";
  return r->value_or("<nil>");
}

// An app with a trusted client, one account and a live authorization session.
struct SignInApp {
  explicit SignInApp(const AppOptions& options = {}) : app(options) {
    app.CreateClient("rl-app", "rl secret", true);
    app.CreateUser(kEmail, kPassword);
  }
  std::string Session() {
    return testing::oauthflow::Authorize(app, "rl-app", "https://app.test/cb", "profile:read", "", pkce);
  }
  HttpResult SignIn(const std::string& session, const std::string& email, const std::string& password,
                    const Headers& extra = {}) {
    return testing::oauthflow::PostJSON(app, "/oauth/session/login",
                                        {{"session", session}, {"email", email}, {"password", password}}, extra);
  }

  static constexpr const char* kEmail = "a@example.com";
  static constexpr const char* kPassword = "the right password";
  TestApp app;
  testing::oauthflow::Pkce pkce = testing::oauthflow::NewPkce();
};

TEST(RateLimitRoutesTest, SignInCountsTheFailuresOfThePeerWhenNoProxyIsTrusted) {
  SignInApp s;
  const std::string session = s.Session();
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE("failure " + std::to_string(i));
    // A forwarded address from an untrusted peer must not pick the key.
    HttpResult res = s.SignIn(session, SignInApp::kEmail, "wrong password",
                              {{"X-Forwarded-For", "198.51.100." + std::to_string(i)}});
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.Header("x-ratelimit-limit"), "10");
    EXPECT_EQ(res.Header("x-ratelimit-remaining"), std::to_string(10 - i));
  }
  // The right password now waits too.
  HttpResult refused = s.SignIn(session, SignInApp::kEmail, SignInApp::kPassword);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, kTooManyRequestsBody);
  EXPECT_EQ(refused.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(refused.Header("cache-control"), "no-store");
  EXPECT_EQ(refused.Header("x-ratelimit-limit"), "10");
  EXPECT_EQ(refused.Header("x-ratelimit-remaining"), "0");
  const int wait = std::stoi(refused.Header("retry-after").value_or("0"));
  EXPECT_GT(wait, 890);
  EXPECT_LE(wait, 900);

  EXPECT_EQ(counter(s.app, "login:127.0.0.1"), "10");
  EXPECT_EQ(counter(s.app, AccountKey(SignInApp::kEmail)), "10");
  EXPECT_EQ(counter(s.app, "login:198.51.100.1"), "<nil>");
  auto ttl = s.app.redis().Do({"TTL", "rl_block:login:127.0.0.1"});
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(ttl->integer, 890);
  EXPECT_LE(ttl->integer, 900);
}

TEST(RateLimitRoutesTest, SuccessfulSignInsAreNotCounted) {
  SignInApp s;
  const std::string session = s.Session();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.SignIn(session, SignInApp::kEmail, "wrong password").status, 403);
  // More sign-ins than the limit, each finished (a new session each time).
  for (int i = 0; i < 11; ++i) {
    SCOPED_TRACE("sign-in " + std::to_string(i));
    HttpResult res = s.SignIn(s.Session(), SignInApp::kEmail, SignInApp::kPassword);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("x-ratelimit-remaining"), "7");
  }
  EXPECT_EQ(counter(s.app, "login:127.0.0.1"), "3");
  EXPECT_EQ(counter(s.app, AccountKey(SignInApp::kEmail)), "3");
  // A request the handler refuses before any credential is checked (no
  // such session) is not a guess either.
  EXPECT_EQ(s.SignIn("no-such-session", SignInApp::kEmail, "wrong password").status, 400);
  EXPECT_EQ(counter(s.app, "login:127.0.0.1"), "3");
}

TEST(RateLimitRoutesTest, SignInBehindATrustedProxyCountsTheForwardedAddress) {
  AppOptions options;
  options.trusted_proxies = "127.0.0.1";
  SignInApp s(options);
  const std::string session = s.Session();

  // Each case guesses at an account of its own, so that only the address's
  // count shows.
  struct Case {
    std::string name;
    Headers headers;
    std::string want_key;
    std::string want_remaining;
  };
  const Case cases[] = {
      {"one forwarded entry", {{"X-Forwarded-For", "198.51.100.4"}}, "login:198.51.100.4", "9"},
      {"same client again", {{"X-Forwarded-For", " 198.51.100.4 "}}, "login:198.51.100.4", "8"},
      {"another client", {{"X-Forwarded-For", "203.0.113.9, 198.51.100.5"}}, "login:198.51.100.5", "9"},
      {"no forwarded header", {}, "login:127.0.0.1", "9"},
      // A proxy that adds its own line after the one the client sent.
      {"the proxy's own line",
       {{"X-Forwarded-For", "192.0.2.1"}, {"X-Forwarded-For", "203.0.113.20"}},
       "login:203.0.113.20",
       "9"},
      {"the proxy's own line, forged address changed",
       {{"X-Forwarded-For", "192.0.2.2"}, {"X-Forwarded-For", "203.0.113.20"}},
       "login:203.0.113.20",
       "8"},
      {"X-Real-IP alone", {{"X-Real-IP", "203.0.113.30"}}, "login:203.0.113.30", "9"},
      {"IPv6 client by its /64", {{"X-Forwarded-For", "2001:db8:5:6::1"}}, "login:2001:db8:5:6::/64", "9"},
      {"another address of that /64", {{"X-Forwarded-For", "2001:DB8:5:6:ffff::2"}}, "login:2001:db8:5:6::/64", "8"},
  };
  int account = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "guess" + std::to_string(++account) + "@example.com";
    HttpResult res = s.SignIn(session, email, "wrong password", c.headers);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.Header("x-ratelimit-remaining"), c.want_remaining);
    EXPECT_EQ(counter(s.app, c.want_key), std::to_string(10 - std::stoi(c.want_remaining)));
  }
}

TEST(RateLimitRoutesTest, SixthRegistrationIsRefused) {
  TestApp app;
  const Headers headers{{"Content-Type", "application/json"}};
  const std::string body = R"({"email":"new@example.com","password":"password123","name":"New"})";
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE("registration " + std::to_string(i));
    HttpResult res = app.Request("POST", "/api/v1/auth/register", body, headers);
    EXPECT_NE(res.status, 429);
    EXPECT_EQ(res.Header("x-ratelimit-limit"), "5");
    EXPECT_EQ(res.Header("x-ratelimit-remaining"), std::to_string(5 - i));
  }
  HttpResult refused = app.Request("POST", "/api/v1/auth/register", body, headers);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, kTooManyRequestsBody);
  EXPECT_EQ(refused.Header("x-ratelimit-limit"), "5");
  EXPECT_EQ(refused.Header("x-ratelimit-remaining"), "0");
  EXPECT_EQ(counter(app, "register:127.0.0.1"), "6");
  EXPECT_EQ(app.redis().Exists("rl_block:register:127.0.0.1").value_or(true), false);
  EXPECT_EQ(refused.Header("retry-after"), "3600");
}

}  // namespace
}  // namespace latchkey::middleware
