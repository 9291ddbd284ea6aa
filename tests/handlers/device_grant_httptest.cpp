// The device authorization grant over HTTP against real stores: the device's
// request, the device page's calls, and the token endpoint's answers while
// the device polls, the race of many polls of one approved code included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "handlers/oauth_httptest_support.h"
#include "services/service.h"
#include "services/signin_sessions.h"
#include "util/time.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;

constexpr const char* kEmail = "ada@example.test";
constexpr const char* kPassword = "correct horse";
const std::string kGrant(services::kDeviceCodeGrantType);

class DeviceGrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.CreateUser(kEmail, kPassword);
    auto input = models::BindClientCreateInput(
        R"({"client_id":"tv","name":"Living-room TV","token_endpoint_auth_method":"none",)"
        R"("grant_types":["urn:ietf:params:oauth:grant-type:device_code","refresh_token"],)"
        R"("scopes":["profile:read","profile:edit"]})");
    ASSERT_TRUE(input.has_value());
    ASSERT_TRUE(app_.svc().CreateClient("operator", *input).has_value());
    app_.CreateClient("web", "web-secret", true);
  }

  boost::json::object Start(const std::string& scope = "profile:read") {
    HttpResult r = PostForm(app_, "/oauth/device_authorization", {{"client_id", "tv"}, {"scope", scope}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.JSON().as_object() : boost::json::object{};
  }

  HttpResult Poll(const std::string& deviceCode, const std::string& client = "tv") {
    return PostForm(app_, "/oauth/token", {{"grant_type", kGrant}, {"device_code", deviceCode}, {"client_id", client}});
  }

  // The poll interval is kept per device code in Redis; tests that poll
  // again drop the mark instead of waiting 5 seconds.
  void ForgetLastPoll(const std::string& deviceCode) {
    (void)app_.redis().Do({"DEL", "device_poll:" + services::sha256Hex(deviceCode)});
  }

  HttpResult Decide(const std::string& userCode, bool allow, const std::string& password = kPassword,
                    const std::string& ip = "10.1.1.1") {
    return PostJSON(app_, "/oauth/device/decide",
                    {{"user_code", userCode}, {"email", kEmail}, {"password", password}, {"allow", allow}},
                    {{"X-Forwarded-For", ip}});
  }

  HttpResult Lookup(const std::string& userCode, const std::string& ip = "10.1.1.1") {
    boost::urls::url u("/oauth/device/request");
    u.params().append({"user_code", userCode});
    return app_.Request("GET", std::string(u.buffer()), "", {{"X-Forwarded-For", ip}});
  }

  static AppOptions Options() {
    AppOptions o = ManySignIns();
    o.issuer_url = "https://id.test";  // with it the app seals authenticator-app secrets
    return o;
  }

  TestApp app_{Options()};
};

TEST_F(DeviceGrantTest, UserAllowsAndTheDeviceGetsItsPairOnce) {
  auto started = Start();
  const std::string deviceCode = Text(started, "device_code");
  const std::string userCode = Text(started, "user_code");
  ASSERT_EQ(userCode.size(), 9u);
  EXPECT_EQ(userCode[4], '-');
  for (std::size_t i = 0; i < userCode.size(); ++i) {
    if (i != 4) {
      EXPECT_NE(std::string_view("BCDFGHJKLMNPQRSTVWXZ").find(userCode[i]), std::string_view::npos);
    }
  }
  EXPECT_EQ(Text(started, "verification_uri"), "http://front.test/device");
  EXPECT_EQ(Text(started, "verification_uri_complete"), "http://front.test/device?user_code=" + userCode);
  EXPECT_EQ(started.at("expires_in").as_int64(), 600);
  EXPECT_EQ(started.at("interval").as_int64(), 5);
  // Only the digest of the device code is kept.
  EXPECT_EQ(app_.redis().Do({"EXISTS", "device_request:" + services::sha256Hex(deviceCode)})->integer, 1);

  ExpectOAuthError(Poll(deviceCode), 400, OAuthError("authorization_pending", "The user has not decided yet"));
  // Too fast: slow down, and the interval grows by 5 seconds.
  ExpectOAuthError(Poll(deviceCode), 400, OAuthError("slow_down", "Poll less often: the interval grew by 5 seconds"));
  EXPECT_EQ(app_.redis().Do({"HGET", "device_request:" + services::sha256Hex(deviceCode), "interval"})->str, "10");

  // The page: the code in any case, with or without its dash.
  std::string typed = userCode.substr(0, 4) + userCode.substr(5);
  for (char& ch : typed) ch = static_cast<char>(ch - 'A' + 'a');
  HttpResult page = Lookup(typed);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body, R"({"client_id":"tv","client_name":"Living-room TV","scopes":["profile:read"]})");
  ExpectOAuthError(Decide(typed, true, "wrong password"), 403,
                   OAuthError("access_denied", "Incorrect e-mail or password"));
  HttpResult allowed = Decide(typed, true);
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(allowed.body, R"({"status":"approved"})");
  // Decided once.
  EXPECT_EQ(Decide(userCode, false).status, 400);

  // Another client cannot use the device code.
  ForgetLastPoll(deviceCode);
  EXPECT_EQ(Poll(deviceCode, "web").status, 401);
  HttpResult pair = Poll(deviceCode);
  ASSERT_EQ(pair.status, 200) << pair.body;
  auto o = pair.JSON().as_object();
  EXPECT_EQ(Text(o, "scope"), "profile:read");
  EXPECT_FALSE(Text(o, "refresh_token").empty());
  HttpResult me = app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(Text(o, "access_token"))});
  // The token acts for the user who allowed it.
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Text(me.JSON().as_object(), "email"), kEmail);
  // Spent: a second exchange is a replay and ends what the first one got.
  ExpectOAuthError(Poll(deviceCode), 400, InvalidGrantBody());
  EXPECT_FALSE(app_.svc().ValidateAccessToken(Text(o, "access_token")).has_value());
}

TEST_F(DeviceGrantTest, DeniedUnknownAndExpiredCodes) {
  auto started = Start();
  const std::string deviceCode = Text(started, "device_code");
  ASSERT_EQ(Decide(Text(started, "user_code"), false).status, 200);
  ExpectOAuthError(Poll(deviceCode), 400, OAuthError("access_denied", "The user denied the request"));
  ExpectOAuthError(Poll(deviceCode), 400, OAuthError("expired_token", "The device code has expired"));
  ExpectOAuthError(Poll("made-up"), 400, OAuthError("expired_token", "The device code has expired"));

  // A request that outlived DEVICE_CODE_TTL is gone.
  auto late = Start();
  (void)app_.redis().Do({"DEL", "device_request:" + services::sha256Hex(Text(late, "device_code"))});
  ExpectOAuthError(Poll(Text(late, "device_code")), 400, OAuthError("expired_token", "The device code has expired"));
  EXPECT_EQ(Lookup(Text(late, "user_code")).status, 400);

  struct Case {
    std::string name;
    Fields form;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a scope the client does not hold",
       {{"client_id", "tv"}, {"scope", "profile:delete"}},
       400,
       OAuthError("invalid_scope", "The requested scope is not allowed for this client")},
      {"a client without the grant",
       {{"client_id", "web"}, {"client_secret", "web-secret"}},
       400,
       OAuthError("unauthorized_client", "Client not authorized")},
      {"an unknown client", {{"client_id", "nobody"}}, 401, InvalidClientBody()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOAuthError(PostForm(app_, "/oauth/device_authorization", c.form), c.status, c.body);
  }
}

// An account with a second factor allows a device only with a code of it:
// its password alone is not enough.
TEST_F(DeviceGrantTest, AnAccountWithASecondFactorNeedsItsCode) {
  auto user = app_.user_repo().GetUserByEmail(kEmail);
  ASSERT_TRUE(user.has_value());
  auto enrolment = app_.second_factors().StartTOTP(*user);
  ASSERT_TRUE(enrolment.has_value()) << ErrorText(enrolment.error());
  FILE* out = popen(("oathtool --totp -b " + enrolment->Secret).c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[64] = {};
  const std::string now = fgets(line, sizeof line, out) != nullptr ? std::string(line, 6) : "";
  pclose(out);
  auto recovery = app_.second_factors().ConfirmTOTP(user->ID, now);
  ASSERT_TRUE(recovery.has_value() && !recovery->empty()) << now;

  auto started = Start();
  const std::string userCode = Text(started, "user_code");
  auto decide = [&](const std::string& code) {
    return PostJSON(
        app_, "/oauth/device/decide",
        {{"user_code", userCode}, {"email", kEmail}, {"password", kPassword}, {"allow", true}, {"code", code}},
        {{"X-Forwarded-For", "10.3.3.3"}});
  };
  for (const std::string code : {"", "000000"}) {
    SCOPED_TRACE(code);
    HttpResult r = decide(code);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.JSON().as_object().at("error").as_string(), "second_factor_required");
  }
  ASSERT_EQ(decide(recovery->front()).status, 200);
  HttpResult pair = Poll(Text(started, "device_code"));
  EXPECT_EQ(pair.status, 200) << pair.body;
}

// A browser with a live sign-in session decides without a password, for the
// session's user; another account still signs in with its own; an ended or
// expired session is told to sign in, and a foreign page is refused.
TEST_F(DeviceGrantTest, TheBrowsersSignInSessionDecidesWithoutAPassword) {
  auto ada = app_.user_repo().GetUserByEmail(kEmail);
  ASSERT_TRUE(ada.has_value());
  app_.CreateUser("bob@example.test", kPassword);
  const auto startSignin = [&] {
    auto started = app_.svc().signins()->Start(ada->ID, Now(), {"pwd"}, "10.1.1.1", "test");
    EXPECT_TRUE(started.has_value());
    return started ? started->Token : std::string();
  };
  const auto withCookie = [](const std::string& token, const std::string& origin = "http://front.test") {
    return Headers{
        {"Cookie", "other=1; latchkey_signin=" + token}, {"Origin", origin}, {"X-Forwarded-For", "10.4.4.4"}};
  };
  const auto lookUp = [&](const std::string& userCode, const std::string& token) {
    boost::urls::url u("/oauth/device/request");
    u.params().append({"user_code", userCode});
    return app_.Request("GET", std::string(u.buffer()), "", withCookie(token));
  };
  const auto emailOf = [&](const std::string& deviceCode) {
    HttpResult pair = Poll(deviceCode);
    EXPECT_EQ(pair.status, 200) << pair.body;
    if (pair.status != 200) return std::string();
    const std::string access = Text(pair.JSON().as_object(), "access_token");
    HttpResult me = app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(access)});
    return me.status == 200 ? Text(me.JSON().as_object(), "email") : me.body;
  };

  const std::string token = startSignin();
  auto started = Start();
  const std::string userCode = Text(started, "user_code");
  HttpResult page = lookUp(userCode, token);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(serialize(page.JSON().as_object().at("signed_in")), R"({"email":"ada@example.test","name":"Test User"})");
  // Another site's page cannot decide with the browser's cookie.
  ExpectOAuthError(PostJSON(app_, "/oauth/device/decide", {{"user_code", userCode}, {"allow", true}},
                            withCookie(token, "https://evil.test")),
                   403, AccessDeniedBody());
  ASSERT_EQ(lookUp(userCode, token).status, 200);
  HttpResult allowed =
      PostJSON(app_, "/oauth/device/decide", {{"user_code", userCode}, {"allow", true}}, withCookie(token));
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(allowed.body, R"({"status":"approved"})");
  EXPECT_EQ(emailOf(Text(started, "device_code")), kEmail);

  // "Use another account": e-mail and password decide, whatever the cookie.
  auto other = Start();
  HttpResult asBob = PostJSON(app_, "/oauth/device/decide",
                              {{"user_code", Text(other, "user_code")},
                               {"email", "bob@example.test"},
                               {"password", kPassword},
                               {"allow", true}},
                              withCookie(token));
  ASSERT_EQ(asBob.status, 200) << asBob.body;
  EXPECT_EQ(emailOf(Text(other, "device_code")), "bob@example.test");

  struct Case {
    std::string name;
    std::function<std::string()> cookie;  // the cookie's token, its session no longer live
  };
  const std::vector<Case> cases = {
      {"an ended session",
       [&] {
         const std::string ended = startSignin();
         auto session = app_.svc().signins()->Resolve(ended);
         if (!session) {
           ADD_FAILURE() << "the new session is not live";
           return ended;
         }
         EXPECT_FALSE(static_cast<bool>(app_.svc().signins()->End(ada->ID, session->ID)));
         return ended;
       }},
      {"an expired session",
       [&] {
         const std::string expired = startSignin();
         app_.database().Exec(
             "UPDATE signin_sessions SET expires_at = now() - interval '1 second' WHERE token_hash = '" +
             services::sha256Hex(expired) + "'");
         return expired;
       }},
      {"a made-up token", [] { return std::string(43, 'A'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stale = c.cookie();
    auto waiting = Start();
    const std::string code = Text(waiting, "user_code");
    HttpResult shown = lookUp(code, stale);
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_FALSE(shown.JSON().as_object().contains("signed_in"));
    ExpectOAuthError(PostJSON(app_, "/oauth/device/decide", {{"user_code", code}, {"allow", true}}, withCookie(stale)),
                     403,
                     OAuthError("login_required", "Your sign-in has ended: sign in with your e-mail and password"));
    ExpectOAuthError(Poll(Text(waiting, "device_code")), 400,
                     OAuthError("authorization_pending", "The user has not decided yet"));
    // The password still decides.
    HttpResult signedIn = PostJSON(app_, "/oauth/device/decide",
                                   {{"user_code", code}, {"email", kEmail}, {"password", kPassword}, {"allow", false}},
                                   withCookie(stale));
    EXPECT_EQ(signedIn.body, R"({"status":"denied"})");
  }
  // Without any cookie nor password nothing is decided.
  ExpectOAuthError(PostJSON(app_, "/oauth/device/decide", {{"user_code", Text(Start(), "user_code")}, {"allow", true}}),
                   400, OAuthError("invalid_request", "user_code, email, password and allow are required"));
}

// Wrong user codes and failed sign-ins on the device page count against the
// address: after ten, it waits, also with a right code.
TEST_F(DeviceGrantTest, WrongUserCodesAreLimitedPerAddress) {
  auto started = Start();
  for (int i = 0; i < 10; ++i) {
    HttpResult r = Lookup("BBBB-BBBB", "10.7.7.7");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.JSON().as_object().at("error").as_string(), "invalid_user_code");
  }
  HttpResult blocked = Lookup(Text(started, "user_code"), "10.7.7.7");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_TRUE(blocked.Header("retry-after").has_value());
  EXPECT_EQ(Lookup(Text(started, "user_code"), "10.7.7.8").status, 200);
}

// Many devices polling with one approved code at once: one pair, and the
// others are refused; the codes' row is spent once.
TEST_F(DeviceGrantTest, ParallelPollsOfOneApprovedCodeYieldOneToken) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto started = Start();
    const std::string deviceCode = Text(started, "device_code");
    ASSERT_EQ(Decide(Text(started, "user_code"), true).status, 200);
    constexpr int kPolls = 12;
    std::atomic<int> issued{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> polls;
    for (int i = 0; i < kPolls; ++i) {
      polls.emplace_back([&] {
        HttpResult r = Poll(deviceCode);
        if (r.status == 200) ++issued;
        if (r.status == 400 && r.body == InvalidGrantBody()) ++refused;
      });
    }
    for (auto& t : polls) t.join();
    EXPECT_EQ(issued.load(), 1);
    EXPECT_EQ(refused.load(), kPolls - 1);
    EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM authorization_codes WHERE code_hash = '" +
                                     services::sha256Hex(deviceCode) + "' AND consumed_at IS NOT NULL"),
              "1");
  }
}

}  // namespace
}  // namespace latchkey::testing
