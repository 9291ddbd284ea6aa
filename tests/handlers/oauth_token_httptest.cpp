#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "handlers/oauth_httptest_support.h"
#include "services/helpers.h"
#include "services/service.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;

constexpr const char* kCB = "https://app.test/cb";
constexpr const char* kEmail = "ada@example.test";
constexpr const char* kPassword = "correct horse";

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = app_.CreateClient("web", "web-secret", true);
    other_ = app_.CreateClient("other", "other-secret", true);
    public_ = app_.CreateClient("public", "", true);
    user_ = app_.CreateUser(kEmail, kPassword);
  }

  IssuedCode Code(const TestClient& client, const std::string& scope = "profile:read") {
    return CodeFor(app_, client, kEmail, kPassword, scope);
  }

  std::string Scalar(const std::string& sql) { return app_.database().Scalar(sql); }

  bool AccessTokenWorks(const std::string& token) { return app_.svc().ValidateAccessToken(token).has_value(); }

  TestApp app_{ManySignIns()};
  TestClient web_;
  TestClient other_;
  TestClient public_;
  models::User user_;
};

TEST_F(TokenTest, CodeExchangeAnswersAPair) {
  IssuedCode c = Code(web_, "profile:read profile:edit");
  HttpResult r = Exchange(app_, c, "web", "web-secret");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type").value_or(""), kJSONType);
  EXPECT_EQ(r.Header("cache-control").value_or(""), "no-store");
  EXPECT_EQ(r.Header("pragma").value_or(""), "no-cache");
  EXPECT_FALSE(r.Header("www-authenticate").has_value());

  boost::json::object o = r.JSON().as_object();
  std::string access = Text(o, "access_token");
  std::string refresh = Text(o, "refresh_token");
  EXPECT_EQ(access.size(), 43u);
  EXPECT_EQ(refresh.size(), 43u);
  EXPECT_EQ(r.body, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                        R"(","token_type":"Bearer","expires_in":86400,"scope":"profile:read profile:edit"})");

  // The refresh row holds the digest only, for seven access lifetimes.
  EXPECT_EQ(Scalar("SELECT count(*) FROM refresh_tokens WHERE token_hash = '" + services::sha256Hex(refresh) + "'"),
            "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM refresh_tokens WHERE token_hash = '" + refresh + "'"), "0");
  EXPECT_EQ(Scalar("SELECT extract(epoch FROM expires_at - created_at)::bigint FROM refresh_tokens"),
            std::to_string(7 * 86400));
  EXPECT_EQ(Scalar("SELECT scopes::text FROM refresh_tokens"), R"(["profile:read","profile:edit"])");
  EXPECT_EQ(Scalar("SELECT consumed_at IS NOT NULL FROM authorization_codes"), "t");

  auto info = app_.svc().ValidateAccessToken(access);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->UserID, user_.ID);
  EXPECT_EQ(info->ClientID, web_.record.ID);
  EXPECT_EQ(info->Scopes, (std::vector<std::string>{"profile:read", "profile:edit"}));

  // A pair without scopes has no scope member at all.
  HttpResult bare = Exchange(app_, Code(web_, ""), "web", "web-secret");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_FALSE(bare.JSON().as_object().contains("scope"));
  EXPECT_FALSE(bare.JSON().as_object().contains("user"));
}

TEST_F(TokenTest, CodeExchangeRefusals) {
  using Mutate = std::function<void(Fields&)>;
  auto set = [](std::string name, std::string value) -> Mutate {
    return [=](Fields& f) {
      for (auto& [k, v] : f) {
        if (k == name) v = value;
      }
    };
  };
  struct Case {
    std::string name;
    Mutate mutate;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"redirect_uri with trailing slash", set("redirect_uri", std::string(kCB) + "/"), 400, InvalidGrantBody()},
      {"wrong verifier", set("code_verifier", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), 400, InvalidGrantBody()},
      {"verifier missing, before the client check",
       [&](Fields& f) {
         set("code_verifier", "")(f);
         set("client_secret", "wrong")(f);
       },
       400, InvalidRequestBody()},
      {"code missing", set("code", ""), 400, InvalidRequestBody()},
      {"no client credentials", [&](Fields& f) { set("client_id", "")(f); }, 400, InvalidRequestBody()},
      {"wrong secret", set("client_secret", "web-secreT"), 401, InvalidClientBody()},
      {"no secret for a confidential client", set("client_secret", ""), 401, InvalidClientBody()},
      {"unknown client", set("client_id", "nobody"), 401, InvalidClientBody()},
      {"another client's credentials",
       [&](Fields& f) {
         set("client_id", "other")(f);
         set("client_secret", "other-secret")(f);
       },
       400, InvalidGrantBody()},
      {"unknown code", set("code", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), 400, InvalidGrantBody()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IssuedCode code = Code(web_);
    Fields fields{{"grant_type", "authorization_code"},  {"code", code.code},  {"redirect_uri", code.redirect_uri},
                  {"code_verifier", code.pkce.verifier}, {"client_id", "web"}, {"client_secret", "web-secret"}};
    c.mutate(fields);
    ExpectOAuthError(PostForm(app_, "/oauth/token", fields), c.status, c.want);
    EXPECT_FALSE(PostForm(app_, "/oauth/token", fields).Header("cache-control").has_value());
    // No refusal spends the code.
    EXPECT_EQ(Exchange(app_, code, "web", "web-secret").status, 200);
  }
}

TEST_F(TokenTest, CodeIsSpentOnceAndExpires) {
  IssuedCode c = Code(web_);
  ASSERT_EQ(Exchange(app_, c, "web", "web-secret").status, 200);
  ExpectOAuthError(Exchange(app_, c, "web", "web-secret"), 400, InvalidGrantBody());

  IssuedCode late = Code(web_);
  app_.database().Exec("UPDATE authorization_codes SET expires_at = now() - interval '1 second' WHERE code_hash = '" +
                       services::sha256Hex(late.code) + "'");
  ExpectOAuthError(Exchange(app_, late, "web", "web-secret"), 400, InvalidGrantBody());
  EXPECT_EQ(Scalar("SELECT consumed_at IS NULL FROM authorization_codes WHERE code_hash = '" +
                   services::sha256Hex(late.code) + "'"),
            "t");
}

TEST_F(TokenTest, ClientCredentialForms) {
  TestClient basic = app_.CreateClient("basic-client", "s3 cr:t+%", true);
  auto exchange = [&](const TestClient& client, Fields creds, Headers headers) {
    IssuedCode c = Code(client);
    Fields f{{"grant_type", "authorization_code"},
             {"code", c.code},
             {"redirect_uri", c.redirect_uri},
             {"code_verifier", c.pkce.verifier}};
    f.insert(f.end(), creds.begin(), creds.end());
    return PostForm(app_, "/oauth/token", f, headers);
  };
  struct Case {
    std::string name;
    const TestClient* client;
    Fields form;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"public client, id only", &public_, {{"client_id", "public"}}, {}, 200},
      {"public client, any secret", &public_, {{"client_id", "public"}, {"client_secret", "made-up"}}, {}, 200},
      {"Basic wins over the form",
       &web_,
       {{"client_id", "other"}, {"client_secret", "other-secret"}},
       {TestApp::Basic("web", "web-secret")},
       200},
      {"Basic of another client than the code's", &other_, {}, {TestApp::Basic("web", "web-secret")}, 400},
      {"Basic with wrong secret, form right",
       &web_,
       {{"client_id", "web"}, {"client_secret", "web-secret"}},
       {TestApp::Basic("web", "nope")},
       401},
      {"Basic scheme in lower case", &web_, {}, {{"Authorization", "basic d2ViOndlYi1zZWNyZXQ="}}, 200},
      {"Basic parts as they are", &basic, {}, {TestApp::Basic("basic-client", "s3 cr:t+%")}, 200},
      {"Basic parts form-encoded",
       &basic,
       {},
       {TestApp::Basic(FormEscape("basic-client"), FormEscape("s3 cr:t+%"))},
       200},
      {"Basic form-encoded, wrong secret", &basic, {}, {TestApp::Basic("basic-client", FormEscape("s3 cr:t+"))}, 401},
      {"Basic parts form-encoded, dash escaped",
       &basic,
       {},
       {TestApp::Basic("basic%2Dclient", FormEscape("s3 cr:t+%"))},
       200},
      {"form parts are not decoded twice",
       &basic,
       {{"client_id", "basic%2Dclient"}, {"client_secret", "s3 cr:t+%"}},
       {},
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = exchange(*c.client, c.form, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

TEST_F(TokenTest, MultipartBodyAndBodyOnlyParameters) {
  IssuedCode c = Code(web_);
  const std::string boundary = "XyZzY";
  std::string body;
  for (const auto& [k, v] : Fields{{"grant_type", "authorization_code"},
                                   {"code", c.code},
                                   {"redirect_uri", c.redirect_uri},
                                   {"code_verifier", c.pkce.verifier},
                                   {"client_id", "web"},
                                   {"client_secret", "web-secret"}}) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  body += "--" + boundary + "--\r\n";

  // The same parameters in the URL query are not read.
  HttpResult q = app_.Request("POST",
                              "/oauth/token?" + Form({{"grant_type", "authorization_code"},
                                                      {"code", c.code},
                                                      {"redirect_uri", c.redirect_uri},
                                                      {"code_verifier", c.pkce.verifier},
                                                      {"client_id", "web"},
                                                      {"client_secret", "web-secret"}}),
                              "", {{"Content-Type", kFormType}});
  ExpectOAuthError(q, 400, OAuthError("unsupported_grant_type", "Grant type not supported"));

  HttpResult r =
      app_.Request("POST", "/oauth/token", body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  EXPECT_EQ(r.status, 200) << r.body;

  // Of a repeated parameter the first value counts.
  IssuedCode again = Code(web_);
  HttpResult repeated = PostForm(app_, "/oauth/token",
                                 {{"grant_type", "authorization_code"},
                                  {"grant_type", "password"},
                                  {"code", again.code},
                                  {"code", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
                                  {"redirect_uri", again.redirect_uri},
                                  {"redirect_uri", "https://evil.test/cb"},
                                  {"code_verifier", again.pkce.verifier},
                                  {"code_verifier", "wrong"},
                                  {"client_id", "web"},
                                  {"client_id", "other"},
                                  {"client_secret", "web-secret"},
                                  {"client_secret", "other-secret"}});
  EXPECT_EQ(repeated.status, 200) << repeated.body;
}

TEST_F(TokenTest, UnsupportedGrantTypeComesFirst) {
  for (const std::string grant : {"password", "", "Authorization_code", "refresh_token ", "Client_credentials"}) {
    SCOPED_TRACE(grant);
    HttpResult r =
        PostForm(app_, "/oauth/token", {{"grant_type", grant}, {"client_id", "nobody"}, {"client_secret", "wrong"}});
    ExpectOAuthError(r, 400, OAuthError("unsupported_grant_type", "Grant type not supported"));
  }
}

// The public client needs no bcrypt work, so the racing requests reach the
// store close together; several rounds make an overlap all but certain. Every
// loser presented a code that was spent by then, so the family the winner
// got ends as well: nothing issued from the code stays usable.
TEST_F(TokenTest, ConcurrentExchangesSpendACodeOnce) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    IssuedCode c = Code(public_);
    std::vector<std::string> access(8);
    std::vector<int> statuses(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        HttpResult r = Exchange(app_, c, "public", "");
        statuses[i] = r.status;
        if (r.status == 200) access[i] = Text(r.JSON().as_object(), "access_token");
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 7);
    EXPECT_EQ(Scalar("SELECT count(*) FROM authorization_codes WHERE consumed_at IS NOT NULL"),
              std::to_string(round + 1));
    EXPECT_EQ(Scalar("SELECT count(*) FROM refresh_tokens"), "0");
    for (const auto& token : access) {
      if (!token.empty()) {
        EXPECT_FALSE(AccessTokenWorks(token));
      }
    }
    auto members = app_.redis().SMembers(services::TokenSetKey(user_.ID, public_.record.ID));
    ASSERT_TRUE(members.has_value());
    EXPECT_TRUE(members->empty());
  }
}

// Clients that refresh from two places at once are what the reuse grace is
// for: within it, the losers are refused and the winner's pair lives on.
TEST(TokenRaceTest, ConcurrentRefreshesSpendATokenOnce) {
  AppOptions options = ManySignIns();
  options.refresh_reuse_grace = std::chrono::minutes(1);
  TestApp app(options);
  TestClient client = app.CreateClient("public", "", true);
  app.CreateUser(kEmail, kPassword);
  std::string refresh = Text(IssuePair(app, client, kEmail, kPassword, "profile:read"), "refresh_token");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(refresh.empty());
    std::vector<std::string> issued(8);
    std::vector<int> statuses(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        HttpResult r = Refresh(app, refresh, "public", "");
        statuses[i] = r.status;
        if (r.status == 200) issued[i] = Text(r.JSON().as_object(), "refresh_token");
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 7);
    EXPECT_EQ(app.database().Scalar("SELECT count(*) FROM refresh_tokens WHERE spent_at IS NULL"), "1");
    refresh.clear();
    for (const auto& t : issued) {
      if (!t.empty()) refresh = t;
    }
  }
}

TEST_F(TokenTest, RefreshRotates) {
  boost::json::object first = IssuePair(app_, web_, kEmail, kPassword, "profile:read profile:edit");
  HttpResult r = Refresh(app_, Text(first, "refresh_token"), "web", "web-secret");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("cache-control").value_or(""), "no-store");
  EXPECT_EQ(r.Header("pragma").value_or(""), "no-cache");
  boost::json::object second = r.JSON().as_object();
  EXPECT_EQ(Text(second, "scope"), "profile:read profile:edit");
  EXPECT_NE(Text(second, "refresh_token"), Text(first, "refresh_token"));
  EXPECT_NE(Text(second, "access_token"), Text(first, "access_token"));
  EXPECT_FALSE(second.contains("user"));
  EXPECT_TRUE(AccessTokenWorks(Text(first, "access_token")));
  EXPECT_TRUE(AccessTokenWorks(Text(second, "access_token")));

  auto members = app_.redis().SMembers(services::TokenSetKey(user_.ID, web_.record.ID));
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(members->size(), 2u);
  // The rotated token is kept, marked spent, with its family.
  const std::string spent =
      " FROM refresh_tokens WHERE token_hash = '" + services::sha256Hex(Text(first, "refresh_token")) + "'";
  EXPECT_EQ(Scalar("SELECT spent_at IS NOT NULL" + spent), "t");
  EXPECT_EQ(Scalar("SELECT grant_id" + spent), Scalar("SELECT grant_id FROM refresh_tokens WHERE token_hash = '" +
                                                      services::sha256Hex(Text(second, "refresh_token")) + "'"));
}

// Everything issued from one code is one family. A replayed code ends it, at
// once and whole: the refresh token of the latest rotation and every access
// token, while another grant of the same user and client lives on. One log
// line tells who and why, without any token.
TEST_F(TokenTest, ReplayedCodeEndsEverythingIssuedFromIt) {
  IssuedCode c = Code(web_);
  HttpResult first = Exchange(app_, c, "web", "web-secret");
  ASSERT_EQ(first.status, 200) << first.body;
  boost::json::object one = first.JSON().as_object();
  HttpResult rotated = Refresh(app_, Text(one, "refresh_token"), "web", "web-secret");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  boost::json::object two = rotated.JSON().as_object();
  boost::json::object unrelated = IssuePair(app_, web_, kEmail, kPassword, "profile:read");

  ::testing::internal::CaptureStderr();
  HttpResult replay = Exchange(app_, c, "web", "web-secret");
  HttpResult again = Exchange(app_, c, "web", "web-secret");
  std::string log = ::testing::internal::GetCapturedStderr();
  ExpectOAuthError(replay, 400, InvalidGrantBody());
  ExpectOAuthError(again, 400, InvalidGrantBody());

  for (const auto& token : {Text(one, "access_token"), Text(two, "access_token")}) {
    EXPECT_FALSE(AccessTokenWorks(token));
    EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(token)}).status, 401);
  }
  ExpectOAuthError(Refresh(app_, Text(two, "refresh_token"), "web", "web-secret"), 400, InvalidGrantBody());
  EXPECT_TRUE(AccessTokenWorks(Text(unrelated, "access_token")));
  EXPECT_EQ(Refresh(app_, Text(unrelated, "refresh_token"), "web", "web-secret").status, 200);

  const std::string line = R"({"event":"token_family_ended","reason":"authorization_code_replayed","client_id":"web",)"
                           R"("user_id":")" +
                           ToString(user_.ID) + R"(",)";
  std::size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "one line per family:\n" << log;
  EXPECT_NE(log.find(R"("refresh_tokens_ended":1,"access_tokens_ended":2})", at), std::string::npos) << log;
  for (const std::string& secret : {c.code, Text(one, "access_token"), Text(one, "refresh_token"),
                                    Text(two, "access_token"), Text(two, "refresh_token")}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find(services::sha256Hex(secret)), std::string::npos);
  }
}

// A rotated refresh token that comes back has leaked (or its client is
// confused): it is refused, and its family ends, the current refresh token
// and the access tokens with it.
TEST_F(TokenTest, ReusedRefreshTokenEndsItsFamily) {
  boost::json::object one = IssuePair(app_, web_, kEmail, kPassword, "profile:read");
  HttpResult rotated = Refresh(app_, Text(one, "refresh_token"), "web", "web-secret");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  boost::json::object two = rotated.JSON().as_object();
  boost::json::object unrelated = IssuePair(app_, web_, kEmail, kPassword, "profile:read");

  ::testing::internal::CaptureStderr();
  HttpResult reuse = Refresh(app_, Text(one, "refresh_token"), "web", "web-secret");
  std::string log = ::testing::internal::GetCapturedStderr();
  ExpectOAuthError(reuse, 400, InvalidGrantBody());
  EXPECT_NE(log.find(R"({"event":"token_family_ended","reason":"refresh_token_reused","client_id":"web",)"),
            std::string::npos)
      << log;

  EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(Text(two, "access_token"))}).status, 401);
  EXPECT_FALSE(AccessTokenWorks(Text(one, "access_token")));
  ExpectOAuthError(Refresh(app_, Text(two, "refresh_token"), "web", "web-secret"), 400, InvalidGrantBody());
  EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(Text(unrelated, "access_token"))}).status, 200);
  // The spent token stays, marked spent, so later reuses are still recognised.
  EXPECT_EQ(Scalar("SELECT spent_at IS NOT NULL FROM refresh_tokens WHERE token_hash = '" +
                   services::sha256Hex(Text(one, "refresh_token")) + "'"),
            "t");
  ExpectOAuthError(Refresh(app_, Text(one, "refresh_token"), "web", "web-secret"), 400, InvalidGrantBody());
}

// A thief refreshes a stolen token in a tight loop while its owner ends the
// family: by reusing the first refresh token, or by revoking it. Each
// rotation is slowed down inside its transaction (a trigger that sleeps
// before the new row is stored), so the end nearly always meets a rotation in
// flight: the end must wait for it and take what it stored, or the rotation
// must find its token gone. Afterwards nothing the thief holds works.
TEST_F(TokenTest, EndingAFamilyStopsARotationInFlight) {
  app_.database().Exec(
      "CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(0.03); RETURN NEW; END $$; "
      "CREATE TRIGGER slow_insert BEFORE INSERT ON refresh_tokens FOR EACH ROW EXECUTE FUNCTION slow_insert()");
  for (int round = 0; round < 6; ++round) {
    const bool revoke = round % 2 == 1;
    SCOPED_TRACE(std::to_string(round) + (revoke ? " revoked" : " reused"));
    boost::json::object stolen = IssuePair(app_, public_, kEmail, kPassword, "profile:read");
    std::atomic<int> rotations{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> stopped{false};
    std::vector<std::string> access{Text(stolen, "access_token")};
    std::string latest = Text(stolen, "refresh_token");
    std::thread thief([&] {
      // A thief that outlives the end keeps rotating; a few rounds after it
      // are proof enough.
      for (int after = 0; after < 10; after += ended ? 1 : 0) {
        HttpResult r = Refresh(app_, latest, "public", "");
        if (r.status != 200) break;
        latest = Text(r.JSON().as_object(), "refresh_token");
        access.push_back(Text(r.JSON().as_object(), "access_token"));
        ++rotations;
      }
      stopped = true;
    });
    while (rotations < 2 && !stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The owner still holds the first refresh token, spent by the thief.
    if (revoke) {
      HttpResult r =
          PostForm(app_, "/oauth/revoke", {{"token", Text(stolen, "refresh_token")}, {"client_id", "public"}});
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      ExpectOAuthError(Refresh(app_, Text(stolen, "refresh_token"), "public", ""), 400, InvalidGrantBody());
    }
    ended = true;
    thief.join();

    ExpectOAuthError(Refresh(app_, latest, "public", ""), 400, InvalidGrantBody());
    for (const auto& token : access) {
      EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(token)}).status, 401);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM refresh_tokens WHERE spent_at IS NULL"), "0");
  }
}

// Within the reuse grace a rotated token is refused without ending anything;
// once the grace is over, its reuse ends the family.
TEST(TokenGraceTest, ReuseWithinTheGraceEndsNothing) {
  AppOptions options = ManySignIns();
  options.refresh_reuse_grace = std::chrono::minutes(10);
  TestApp app(options);
  TestClient client = app.CreateClient("web", "web-secret", true);
  app.CreateUser(kEmail, kPassword);
  boost::json::object one = IssuePair(app, client, kEmail, kPassword, "profile:read");
  HttpResult rotated = Refresh(app, Text(one, "refresh_token"), "web", "web-secret");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  boost::json::object two = rotated.JSON().as_object();

  ExpectOAuthError(Refresh(app, Text(one, "refresh_token"), "web", "web-secret"), 400, InvalidGrantBody());
  EXPECT_EQ(app.Request("GET", "/api/v1/me", "", {TestApp::Bearer(Text(two, "access_token"))}).status, 200);

  // Rotated eleven minutes ago: past the grace.
  app.database().Exec("UPDATE refresh_tokens SET spent_at = now() - interval '11 minutes' WHERE spent_at IS NOT NULL");
  ExpectOAuthError(Refresh(app, Text(one, "refresh_token"), "web", "web-secret"), 400, InvalidGrantBody());
  EXPECT_EQ(app.Request("GET", "/api/v1/me", "", {TestApp::Bearer(Text(two, "access_token"))}).status, 401);
  ExpectOAuthError(Refresh(app, Text(two, "refresh_token"), "web", "web-secret"), 400, InvalidGrantBody());
}

// PostgreSQL refuses the rotation after the new access token is in Redis:
// the answer is a server error, the new access token is taken back, and the
// old refresh token still refreshes.
TEST_F(TokenTest, FailedRotationKeepsTheOldRefreshToken) {
  boost::json::object one = IssuePair(app_, web_, kEmail, kPassword, "profile:read");
  app_.database().Exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$; "
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON refresh_tokens FOR EACH ROW EXECUTE FUNCTION refuse()");
  ExpectOAuthError(Refresh(app_, Text(one, "refresh_token"), "web", "web-secret"), 500,
                   OAuthError("server_error", "An unexpected error occurred"));
  app_.database().Exec("DROP TRIGGER refuse_insert ON refresh_tokens");
  auto keys = app_.redis().Do({"KEYS", "access_token:*"});
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->elements.size(), 1u);
  EXPECT_EQ(Scalar("SELECT count(*) FROM refresh_tokens WHERE spent_at IS NULL"), "1");

  HttpResult r = Refresh(app_, Text(one, "refresh_token"), "web", "web-secret");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(AccessTokenWorks(Text(one, "access_token")));
}

TEST_F(TokenTest, RefreshRefusals) {
  struct Case {
    std::string name;
    std::string setup_sql;  // %HASH% stands for the token's digest
    std::string client_id;
    std::string secret;
    int status;
    std::string want;
    bool still_usable;
  };
  const Case cases[] = {
      {"another client", "", "other", "other-secret", 400, InvalidGrantBody(), true},
      {"wrong secret", "", "web", "nope", 401, InvalidClientBody(), true},
      {"no client id", "", "", "", 400, InvalidRequestBody(), true},
      {"expired, kept",
       "UPDATE refresh_tokens SET expires_at = now() - interval '1 second' WHERE token_hash = '%HASH%'", "web",
       "web-secret", 400, InvalidGrantBody(), false},
      {"client scopes narrowed", R"(UPDATE oauth_clients SET scopes = '["profile:read"]' WHERE client_id = 'web')",
       "web", "web-secret", 400, InvalidGrantBody(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.database().Exec(
        R"(UPDATE oauth_clients SET scopes = '["profile:read","profile:edit"]' WHERE client_id = 'web')");
    std::string refresh = Text(IssuePair(app_, web_, kEmail, kPassword, "profile:read profile:edit"), "refresh_token");
    std::string hash = services::sha256Hex(refresh);
    if (!c.setup_sql.empty()) {
      std::string sql = c.setup_sql;
      if (auto at = sql.find("%HASH%"); at != std::string::npos) sql.replace(at, 6, hash);
      app_.database().Exec(sql);
    }
    ExpectOAuthError(Refresh(app_, refresh, c.client_id, c.secret), c.status, c.want);
    EXPECT_EQ(Scalar("SELECT count(*) FROM refresh_tokens WHERE token_hash = '" + hash + "'"), "1");
    if (c.still_usable) {
      EXPECT_EQ(Refresh(app_, refresh, "web", "web-secret").status, 200);
    }
  }
  ExpectOAuthError(Refresh(app_, "", "web", "web-secret"), 400, InvalidRequestBody());
}

TEST_F(TokenTest, Revoke) {
  auto revoke = [&](const std::string& token, const std::string& id, const std::string& secret,
                    const std::string& hint = "") {
    Fields fields{{"token", token}, {"client_id", id}, {"client_secret", secret}};
    if (!hint.empty()) fields.emplace_back("token_type_hint", hint);
    return PostForm(app_, "/oauth/revoke", fields);
  };
  auto expectEmpty200 = [](const HttpResult& r) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  };
  boost::json::object pair = IssuePair(app_, web_, kEmail, kPassword, "profile:read");
  const std::string refresh = Text(pair, "refresh_token");
  const std::string access = Text(pair, "access_token");

  expectEmpty200(revoke(refresh, "web", "wrong"));
  expectEmpty200(revoke(refresh, "other", "other-secret"));
  expectEmpty200(revoke(access, "other", "other-secret"));
  expectEmpty200(revoke(access, "other", "other-secret", "access_token"));
  expectEmpty200(revoke("unknown", "web", "web-secret"));
  expectEmpty200(revoke("unknown", "web", "web-secret", "access_token"));
  EXPECT_TRUE(AccessTokenWorks(access));
  EXPECT_EQ(Scalar("SELECT count(*) FROM refresh_tokens"), "1");

  // Revoking the refresh token ends the access token issued with it.
  expectEmpty200(revoke(refresh, "web", "web-secret"));
  ExpectOAuthError(Refresh(app_, refresh, "web", "web-secret"), 400, InvalidGrantBody());
  EXPECT_FALSE(AccessTokenWorks(access));
  expectEmpty200(revoke(refresh, "web", "web-secret"));

  HttpResult basic = app_.Request("POST", "/oauth/revoke", Form({{"token", "x"}}),
                                  {{"Content-Type", kFormType}, TestApp::Basic("web", "web-secret")});
  expectEmpty200(basic);
}

// Revocations of one refresh token race each other and a refresh of it:
// each revocation is answered 200 whichever removed the token first, and
// afterwards nothing of the family works, the refresh's pair included.
TEST_F(TokenTest, ConcurrentRevocationsAndARefreshEndTheFamily) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    boost::json::object pair = IssuePair(app_, web_, kEmail, kPassword, "profile:read");
    const std::string refresh = Text(pair, "refresh_token");
    std::atomic<bool> go{false};
    std::vector<int> revoked(4, 0);
    HttpResult refreshed;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < revoked.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        revoked[i] =
            PostForm(app_, "/oauth/revoke", {{"token", refresh}, {"client_id", "web"}, {"client_secret", "web-secret"}})
                .status;
      });
    }
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      refreshed = Refresh(app_, refresh, "web", "web-secret");
    });
    go = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(revoked, std::vector<int>(4, 200));
    EXPECT_FALSE(AccessTokenWorks(Text(pair, "access_token")));
    if (refreshed.status == 200) {
      const boost::json::object next = refreshed.JSON().as_object();
      EXPECT_FALSE(AccessTokenWorks(Text(next, "access_token")));
      ExpectOAuthError(Refresh(app_, Text(next, "refresh_token"), "web", "web-secret"), 400, InvalidGrantBody());
    } else {
      ExpectOAuthError(refreshed, 400, InvalidGrantBody());
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM refresh_tokens"), "0");
  }
}

// An access token of the authenticated client is revoked too, whatever the
// hint says; the resource API and introspection refuse it at once, while the
// refresh token of its pair keeps working.
TEST_F(TokenTest, RevokeEndsAccessTokens) {
  app_.CreateClient("resource", "resource-secret", false);
  auto introspect = [&](const std::string& token) {
    return PostForm(app_, "/oauth/introspect", {{"token", token}}, {TestApp::Basic("resource", "resource-secret")});
  };
  const std::string inactive = R"({"active":false,"sub":"","is_admin":false,"positions":null,"permissions":null})";
  for (const std::string hint : {"", "access_token", "refresh_token", "something_else"}) {
    SCOPED_TRACE("hint " + hint);
    boost::json::object pair = IssuePair(app_, web_, kEmail, kPassword, "profile:read");
    const std::string access = Text(pair, "access_token");
    ASSERT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(access)}).status, 200);
    Fields fields{{"token", access}, {"client_id", "web"}, {"client_secret", "web-secret"}};
    if (!hint.empty()) fields.emplace_back("token_type_hint", hint);
    HttpResult r = PostForm(app_, "/oauth/revoke", fields);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(access)}).status, 401);
    EXPECT_EQ(introspect(access).body, inactive);
    EXPECT_EQ(Refresh(app_, Text(pair, "refresh_token"), "web", "web-secret").status, 200);
  }

  // The access token of a revoked refresh token is refused as well.
  boost::json::object pair = IssuePair(app_, web_, kEmail, kPassword, "profile:read");
  HttpResult r =
      PostForm(app_, "/oauth/revoke",
               {{"token", Text(pair, "refresh_token")}, {"client_id", "web"}, {"client_secret", "web-secret"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(Text(pair, "access_token"))}).status, 401);
  EXPECT_EQ(introspect(Text(pair, "access_token")).body, inactive);
}

TEST_F(TokenTest, RevokeAnswers503WhenTheStoreFails) {
  struct Case {
    std::string name;
    std::string break_sql;
    std::string repair_sql;
  };
  const Case cases[] = {
      {"client lookup fails", "ALTER TABLE oauth_clients RENAME TO oauth_clients_off",
       "ALTER TABLE oauth_clients_off RENAME TO oauth_clients"},
      {"token read fails", "ALTER TABLE refresh_tokens RENAME TO refresh_tokens_off",
       "ALTER TABLE refresh_tokens_off RENAME TO refresh_tokens"},
      {"deletion fails",
       "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$; "
       "CREATE TRIGGER refuse_delete BEFORE DELETE ON refresh_tokens FOR EACH ROW EXECUTE FUNCTION refuse()",
       "DROP TRIGGER refuse_delete ON refresh_tokens; DROP FUNCTION refuse()"},
  };
  std::string refresh = Text(IssuePair(app_, web_, kEmail, kPassword, "profile:read"), "refresh_token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.database().Exec(c.break_sql);
    HttpResult r =
        PostForm(app_, "/oauth/revoke", {{"token", refresh}, {"client_id", "web"}, {"client_secret", "web-secret"}});
    app_.database().Exec(c.repair_sql);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(Scalar("SELECT count(*) FROM refresh_tokens"), "1");
  }
  // The token survived every failed revocation and is still good.
  EXPECT_EQ(Refresh(app_, refresh, "web", "web-secret").status, 200);
}

TEST_F(TokenTest, FailedIssueLeavesNoWorkingCredential) {
  IssuedCode c = Code(web_);
  app_.database().Exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$; "
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON refresh_tokens FOR EACH ROW EXECUTE FUNCTION refuse()");
  ExpectOAuthError(Exchange(app_, c, "web", "web-secret"), 500,
                   OAuthError("server_error", "An unexpected error occurred"));
  auto keys = app_.redis().Do({"KEYS", "access_token:*"});
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->elements.empty());
  auto members = app_.redis().SMembers(services::TokenSetKey(user_.ID, web_.record.ID));
  ASSERT_TRUE(members.has_value());
  EXPECT_TRUE(members->empty());
  // Nothing was spent: once the store takes rows again the code exchanges.
  app_.database().Exec("DROP TRIGGER refuse_insert ON refresh_tokens");
  EXPECT_EQ(Exchange(app_, c, "web", "web-secret").status, 200);
}

TEST_F(TokenTest, CredentialsStayOutOfRedisKeysAndLogs) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  Pkce pkce = NewPkce();
  HttpResult a = app_.Request(
      "GET", AuthorizeTarget({{"client_id", "other"}, {"redirect_uri", kCB}, {"code_challenge", pkce.challenge}}));
  std::string session = QueryValue(a.Header("location").value_or(""), "session");
  app_.Request("GET", "/oauth/session/" + session);
  std::string code = QueryValue(RedirectURL(Login(app_, session, kEmail, kPassword)), "code");
  HttpResult t = PostForm(
      app_, "/oauth/token",
      {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", kCB}, {"code_verifier", pkce.verifier}},
      {TestApp::Basic("other", "other-secret")});
  boost::json::object pair = t.JSON().as_object();
  HttpResult rf = Refresh(app_, Text(pair, "refresh_token"), "other", "other-secret");
  boost::json::object second = rf.JSON().as_object();
  // The token set as it stands before the revocation below ends the family.
  auto before_revoke = app_.redis().SMembers(services::TokenSetKey(user_.ID, other_.record.ID));
  ASSERT_TRUE(before_revoke.has_value());
  PostForm(app_, "/oauth/revoke",
           {{"token", Text(second, "refresh_token")}, {"client_id", "other"}, {"client_secret", "other-secret"}});
  PostJSON(app_, "/oauth/session/attach", {{"session", session}}, {TestApp::Bearer(Text(pair, "access_token"))});
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(t.status, 200) << t.body;
  ASSERT_EQ(rf.status, 200) << rf.body;

  const std::vector<std::string> secrets = {session,
                                            code,
                                            pkce.verifier,
                                            kPassword,
                                            "other-secret",
                                            Text(pair, "access_token"),
                                            Text(pair, "refresh_token"),
                                            Text(second, "access_token"),
                                            Text(second, "refresh_token")};
  EXPECT_NE(err.find("\"path\":\"/oauth/token\""), std::string::npos) << "request log lines were not captured";
  for (const auto& s : secrets) {
    SCOPED_TRACE(s);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(err.find(s), std::string::npos);
    EXPECT_EQ(out.find(s), std::string::npos);
  }

  auto keys = app_.redis().Do({"KEYS", "*"});
  ASSERT_TRUE(keys.has_value());
  std::vector<std::string> stored;
  for (const auto& k : keys->elements) {
    stored.push_back(k.str);
    if (k.str.starts_with("user_client_tokens:")) {
      auto members = app_.redis().SMembers(k.str);
      ASSERT_TRUE(members.has_value());
      for (const auto& m : *members) stored.push_back(m);
    }
  }
  for (const auto& s : secrets) {
    for (const auto& k : stored) EXPECT_EQ(k.find(s), std::string::npos) << k;
  }
  std::sort(before_revoke->begin(), before_revoke->end());
  std::vector<std::string> want = {services::sha256Hex(Text(pair, "access_token")),
                                   services::sha256Hex(Text(second, "access_token"))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*before_revoke, want);
  // The revocation ended the family: its entries and set members are gone.
  auto after = app_.redis().SMembers(services::TokenSetKey(user_.ID, other_.record.ID));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
  EXPECT_EQ(app_.redis().Exists(services::AccessTokenKey(Text(pair, "access_token"))), false);
}

}  // namespace
}  // namespace latchkey::testing
