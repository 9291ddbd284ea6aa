#include <gtest/gtest.h>

#include <string>

#include "handlers/oauth_httptest_support.h"
#include "services/helpers.h"
#include "services/service.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;

class AuthorizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = app_.CreateClient("web", "web-secret", false);
    noscope_ = app_.CreateClient("noscope", "", false, {"https://noscope.test/cb"}, {});
    app_.CreateClient("gone", "", false, {"https://gone.test/cb"});
    app_.database().Exec("UPDATE oauth_clients SET is_active = false WHERE client_id = 'gone'");
  }

  long long RedisKeys() {
    auto r = app_.redis().Do({"DBSIZE"});
    EXPECT_TRUE(r.has_value());
    return r ? r->integer : -1;
  }

  TestApp app_;
  TestClient web_;
  TestClient noscope_;
};

TEST_F(AuthorizeTest, RefusesInOrderAndStoresNothing) {
  struct Case {
    std::string name;
    Fields params;
    std::string want_body;
  };
  const std::string cb = "https://app.test/cb";
  const Case cases[] = {
      {"no client_id", {{"redirect_uri", cb}, {"code_challenge", "c"}}, InvalidRequestBody()},
      {"no redirect_uri", {{"client_id", "web"}, {"code_challenge", "c"}}, InvalidRequestBody()},
      // The parameter check comes before any client lookup.
      {"no code_challenge, unknown client", {{"client_id", "nobody"}, {"redirect_uri", cb}}, InvalidRequestBody()},
      {"method plain",
       {{"client_id", "web"}, {"redirect_uri", cb}, {"code_challenge", "c"}, {"code_challenge_method", "plain"}},
       InvalidRequestBody()},
      {"method s256",
       {{"client_id", "web"}, {"redirect_uri", cb}, {"code_challenge", "c"}, {"code_challenge_method", "s256"}},
       InvalidRequestBody()},
      {"unknown client before redirect check",
       {{"client_id", "nobody"}, {"redirect_uri", "https://evil.test/"}, {"code_challenge", "c"}},
       OAuthError("unauthorized_client", "Client not authorized")},
      {"client id in other case",
       {{"client_id", "WEB"}, {"redirect_uri", cb}, {"code_challenge", "c"}},
       OAuthError("unauthorized_client", "Client not authorized")},
      {"inactive client",
       {{"client_id", "gone"}, {"redirect_uri", "https://gone.test/cb"}, {"code_challenge", "c"}},
       OAuthError("unauthorized_client", "Client not authorized")},
      {"trailing slash",
       {{"client_id", "web"}, {"redirect_uri", cb + "/"}, {"code_challenge", "c"}},
       InvalidRequestBody()},
      {"query appended",
       {{"client_id", "web"}, {"redirect_uri", cb + "?a=1"}, {"code_challenge", "c"}},
       InvalidRequestBody()},
      {"scope not allowed",
       {{"client_id", "web"}, {"redirect_uri", cb}, {"code_challenge", "c"}, {"scope", "profile:read admin"}},
       InvalidRequestBody()},
      {"client allows no scope",
       {{"client_id", "noscope"},
        {"redirect_uri", "https://noscope.test/cb"},
        {"code_challenge", "c"},
        {"scope", "profile:read"}},
       InvalidRequestBody()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = app_.Request("GET", AuthorizeTarget(c.params));
    ExpectOAuthError(r, 400, c.want_body);
    EXPECT_FALSE(r.Header("location").has_value());
  }
  EXPECT_EQ(RedisKeys(), 0);
}

TEST_F(AuthorizeTest, RedirectsToFrontendAndSessionReadsBack) {
  struct Case {
    std::string name;
    Fields extra;
    std::string client;
    std::string redirect;
    std::string want_scopes;  // JSON
    std::string want_state;
  };
  const Case cases[] = {
      {"no scope, method absent", {{"state", "xyz"}}, "web", "https://app.test/cb", "null", "xyz"},
      {"duplicate scope, S256",
       {{"scope", "profile:read profile:read"}, {"code_challenge_method", "S256"}},
       "web",
       "https://app.test/cb",
       R"(["profile:read"])",
       ""},
      {"two scopes in order",
       {{"scope", "profile:edit\tprofile:read"}},
       "web",
       "https://app.test/cb",
       R"(["profile:edit","profile:read"])",
       ""},
      {"client without scopes, none asked", {}, "noscope", "https://noscope.test/cb", "null", ""},
      {"first value of a repeated parameter counts",
       {{"state", "first"}, {"state", "second"}, {"client_id", "nobody"}, {"code_challenge", "other"}},
       "web",
       "https://app.test/cb",
       "null",
       "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields params{{"client_id", c.client}, {"redirect_uri", c.redirect}, {"code_challenge", "challenge-1"}};
    params.insert(params.end(), c.extra.begin(), c.extra.end());
    HttpResult r = app_.Request("GET", AuthorizeTarget(params));
    ASSERT_EQ(r.status, 302) << r.body;
    std::string location = r.Header("location").value_or("");
    const std::string prefix = "http://front.test/oauth?session=";
    ASSERT_TRUE(location.starts_with(prefix)) << location;
    std::string token = location.substr(prefix.size());
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    // The session is kept under the digest of its token only.
    EXPECT_EQ(app_.redis().Exists("oauth_session:" + services::sha256Hex(token)), true);
    EXPECT_EQ(app_.redis().Exists("oauth_session:" + token), false);
    auto ttl = app_.redis().Do({"TTL", services::SessionKey(token)});
    ASSERT_TRUE(ttl.has_value());
    EXPECT_GT(ttl->integer, 0);
    EXPECT_LE(ttl->integer, 600);

    HttpResult s = app_.Request("GET", "/oauth/session/" + token);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.Header("content-type").value_or(""), kJSONType);
    std::string name = c.client + " app";
    EXPECT_EQ(s.body, R"({"client_id":")" + c.client + R"(","client_name":")" + name + R"(","redirect_uri":")" +
                          c.redirect + R"(","scopes":)" + c.want_scopes + R"(,"state":")" + c.want_state +
                          R"(","code_challenge":"challenge-1","code_challenge_method":"S256",)"
                          R"("user_id":"00000000-0000-0000-0000-000000000000"})");
  }
}

TEST_F(AuthorizeTest, SessionReadRefusesUnknownGoneAndCorrupt) {
  std::string token = Authorize(app_, "web", "https://app.test/cb", "", "", NewPkce());
  ASSERT_FALSE(token.empty());
  std::string other = Authorize(app_, "web", "https://app.test/cb", "", "", NewPkce());
  ASSERT_FALSE(other.empty());
  // An expired session and a removed one look the same to the service.
  ASSERT_TRUE(app_.redis().Del({services::SessionKey(token)}).has_value());
  ASSERT_FALSE(app_.redis().Set(services::SessionKey(other), R"({"client_id":"web","user_id":"nope"})",
                                std::chrono::seconds(60)));
  struct Case {
    std::string name;
    std::string token;
  };
  const Case cases[] = {{"unknown", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
                        {"gone", token},
                        {"user id no UUID", other},
                        {"raw digest used as token", services::sha256Hex(token)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOAuthError(app_.Request("GET", "/oauth/session/" + c.token), 400, InvalidGrantBody());
  }
}

}  // namespace
}  // namespace latchkey::testing

namespace latchkey::testing {
namespace {

using namespace oauthflow;

// A browser's navigation gets the front-end's error page for what cannot go
// back to the client; the page learns the client's name and start page from
// the service, never from its own address. Programs keep the JSON answers.
TEST(AuthorizeErrorPageTest, BrowsersGetTheErrorPageAndProgramsTheJSON) {
  TestApp app;
  app.CreateClient("web", "web-secret", false, {"custom:/cb", "https://app.test/cb?x=1"});
  const Headers browser{{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  struct Case {
    const char* name;
    Fields params;
    std::string page;  // where the browser is sent
  };
  const Case cases[] = {
      {"unregistered redirect address",
       {{"client_id", "web"}, {"redirect_uri", "https://evil.test/"}, {"code_challenge", "c"}},
       "http://front.test/error?error=invalid_request&client_id=web"},
      {"unknown client",
       {{"client_id", "no body&x"}, {"redirect_uri", "https://evil.test/"}, {"code_challenge", "c"}},
       "http://front.test/error?error=unauthorized_client&client_id=no+body%26x"},
      {"no client", {{"redirect_uri", "https://evil.test/"}}, "http://front.test/error?error=invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult page = app.Request("GET", AuthorizeTarget(c.params), "", browser);
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.Header("location").value_or(""), c.page);
    EXPECT_EQ(page.Header("cache-control").value_or(""), "no-store");
    HttpResult program = app.Request("GET", AuthorizeTarget(c.params), "", {{"Accept", "application/json"}});
    EXPECT_EQ(program.status, 400);
    EXPECT_EQ(program.Header("content-type").value_or(""), kJSONType);
  }

  HttpResult known = app.Request("GET", "/oauth/client/web");
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.body, R"({"client_id":"web","client_name":"web app","home":"https://app.test/"})");
  HttpResult unknown = app.Request("GET", "/oauth/client/nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"not_found","error_description":"No such application"})");
}

}  // namespace
}  // namespace latchkey::testing
