// What is left of a client's grants once an administrator deactivated or
// deleted it: every kind of credential it was given is refused everywhere
// and removed, rows and access tokens alike, and a reactivation brings none
// of them back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "handlers/oauth_httptest_support.h"
#include "models/api_error.h"
#include "services/helpers.h"
#include "support/app.h"
#include "support/error_bodies.h"

using latchkey::testing::kForbiddenBody;
using latchkey::testing::kUnauthorizedBody;

namespace latchkey::handlers {
namespace {

using namespace latchkey::testing::oauthflow;
using latchkey::testing::HttpResult;
using latchkey::testing::TestApp;
using latchkey::testing::TestClient;

constexpr char kCB[] = "https://app.test/cb";
constexpr char kEmail[] = "user@latchkey.test";
constexpr char kPassword[] = "user-password";

class ClientRevocationTest : public ::testing::Test {
 protected:
  ClientRevocationTest() : app_(ManySignIns()) {}

  void SetUp() override {
    console_ = app_.CreateClient("console", "console-secret", /*trusted=*/true);
    resource_ = app_.CreateClient("resource", "resource-secret", /*trusted=*/false);
    victim_ = app_.CreateClient("victim", "victim-secret", /*trusted=*/true);
    app_.CreateUser("admin@latchkey.test", "admin-password", /*is_admin=*/true);
    user_ = app_.CreateUser(kEmail, kPassword);
    admin_token_ = app_.Login(console_, "admin@latchkey.test", "admin-password", "profile:read").AccessToken;

    // One of each grant of the victim: a token pair (and with it a consent),
    // a code not yet exchanged and a session waiting for sign-in.
    pair_ = IssuePair(app_, victim_, kEmail, kPassword, "profile:read");
    code_ = CodeFor(app_, victim_, kEmail, kPassword, "profile:read");
    session_ = Authorize(app_, "victim", kCB, "profile:read", "", NewPkce());
    // The same user's grant of another client, which must stay untouched.
    other_ = app_.Login(console_, kEmail, kPassword, "profile:read profile:consent:read");
    ASSERT_FALSE(Text(pair_, "access_token").empty());
    ASSERT_FALSE(code_.code.empty());
    ASSERT_FALSE(session_.empty());
  }

  HttpResult Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return app_.Request(method, target, body, {TestApp::Bearer(admin_token_)});
  }

  std::string Scalar(const std::string& sql) { return app_.database().Scalar(sql); }

  // Rows of the victim in a table.
  std::string Rows(const std::string& table) {
    return Scalar("SELECT count(*) FROM " + table + " WHERE client_id = '" + ToString(victim_.record.ID) + "'");
  }

  struct Check {
    std::string name;
    std::function<HttpResult()> request;
    int status;
    std::string body;
  };

  // Every kind of grant of the victim, refused. removed: its access tokens
  // and sessions are gone from Redis, not only refused.
  std::vector<Check> refusals(bool removed) {
    const int account_status = removed ? 401 : 403;
    const std::string account_body = removed ? kUnauthorizedBody : kForbiddenBody;
    const std::string access = Text(pair_, "access_token");
    const std::string refresh = Text(pair_, "refresh_token");
    return {
        {"access token at the account API",
         [=, this] { return app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(access)}); }, account_status,
         account_body},
        {"access token at introspection",
         [=, this] {
           return PostForm(app_, "/oauth/introspect", {{"token", access}},
                           {TestApp::Basic("resource", "resource-secret")});
         },
         200, R"({"active":false,"sub":"","is_admin":false,"positions":null,"permissions":null})"},
        {"access token attaching a session",
         [=, this] {
           std::string waiting = Authorize(app_, "resource", kCB, "profile:read", "", NewPkce());
           return PostJSON(app_, "/oauth/session/attach", {{"session", waiting}}, {TestApp::Bearer(access)});
         },
         403, AccessDeniedBody()},
        {"refresh token at the token endpoint", [=, this] { return Refresh(app_, refresh, "victim", "victim-secret"); },
         401, InvalidClientBody()},
        {"refresh token at the account API",
         [=, this] {
           return app_.Request("POST", "/api/v1/auth/refresh",
                               boost::json::serialize(boost::json::object{{"refresh_token", refresh}}),
                               {TestApp::Basic("victim", "victim-secret")});
         },
         401, kUnauthorizedBody},
        {"code exchange", [this] { return Exchange(app_, code_, "victim", "victim-secret"); }, 401,
         InvalidClientBody()},
        {"session shown to the sign-in page", [this] { return app_.Request("GET", "/oauth/session/" + session_); }, 400,
         InvalidGrantBody()},
        {"sign-in on the session", [this] { return Login(app_, session_, kEmail, kPassword); }, removed ? 400 : 403,
         removed ? InvalidGrantBody() : AccessDeniedBody()},
        {"a new authorization, which the consent would have let through",
         [this] {
           return app_.Request("GET", AuthorizeTarget({{"client_id", "victim"},
                                                       {"redirect_uri", kCB},
                                                       {"scope", "profile:read"},
                                                       {"code_challenge", NewPkce().challenge}}));
         },
         400, OAuthError("unauthorized_client", "Client not authorized")},
    };
  }

  void expectRefused(const std::vector<Check>& checks) {
    for (const auto& c : checks) {
      SCOPED_TRACE(c.name);
      HttpResult r = c.request();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
  }

  // The other client's grant of the same user still works.
  void expectOtherClientUntouched() {
    EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(other_.AccessToken)}).status, 200);
    EXPECT_EQ(Refresh(app_, other_.RefreshToken, "console", "console-secret").status, 200);
  }

  TestApp app_;
  TestClient console_, resource_, victim_;
  models::User user_;
  std::string admin_token_;
  boost::json::object pair_;
  IssuedCode code_;
  std::string session_;
  services::TokenPair other_;
};

TEST_F(ClientRevocationTest, ADeactivatedClientsGrantsAreRefusedEverywhere) {
  ASSERT_EQ(Admin("PUT", "/api/v1/admin/clients/victim", R"({"is_active":false})").status, 204);
  expectRefused(refusals(/*removed=*/true));
  expectOtherClientUntouched();
}

// Deactivation ends the client's token families, so reactivating it brings
// none of them back: a thief's tokens stay dead, and the user signs in anew.
TEST_F(ClientRevocationTest, ReactivationBringsNoTokenBack) {
  const std::string access = Text(pair_, "access_token");
  const std::string refresh = Text(pair_, "refresh_token");
  ASSERT_EQ(Admin("PUT", "/api/v1/admin/clients/victim", R"({"is_active":false})").status, 204);
  for (const char* table : {"refresh_tokens", "authorization_codes"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Rows(table), "0");
  }
  EXPECT_EQ(app_.redis().Exists(services::AccessTokenKey(access)).value_or(true), false);
  EXPECT_EQ(app_.redis().Exists(services::ClientIndexKey(victim_.record.ID)).value_or(true), false);
  EXPECT_EQ(app_.redis().Exists(services::SessionKey(session_)).value_or(true), false);
  // The consent is the user's and stays.
  EXPECT_EQ(Rows("user_consents"), "1");

  ASSERT_EQ(Admin("PUT", "/api/v1/admin/clients/victim", R"({"is_active":true})").status, 204);
  EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(access)}).status, 401);
  HttpResult refreshed = Refresh(app_, refresh, "victim", "victim-secret");
  EXPECT_EQ(refreshed.status, 400);
  EXPECT_EQ(refreshed.body, InvalidGrantBody());
  HttpResult exchanged = Exchange(app_, code_, "victim", "victim-secret");
  EXPECT_EQ(exchanged.status, 400);
  EXPECT_EQ(exchanged.body, InvalidGrantBody());
  HttpResult session = app_.Request("GET", "/oauth/session/" + session_);
  EXPECT_EQ(session.status, 400);
  EXPECT_EQ(session.body, InvalidGrantBody());
  expectOtherClientUntouched();

  // A new sign-in works at once.
  boost::json::object fresh = IssuePair(app_, victim_, kEmail, kPassword, "profile:read");
  EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(Text(fresh, "access_token"))}).status, 200);
}

TEST_F(ClientRevocationTest, ADeletedClientsGrantsAreRefusedAndRemoved) {
  const std::string access = Text(pair_, "access_token");
  const std::string set_key = services::TokenSetKey(user_.ID, victim_.record.ID);
  ASSERT_EQ(app_.redis().Exists(services::AccessTokenKey(access)).value_or(false), true);
  ASSERT_EQ(app_.redis().Exists(set_key).value_or(false), true);
  ASSERT_EQ(Rows("user_consents"), "1");

  // The client's index lists its token sets. A set that the index does not
  // list (as one written before the index existed) stays: the deletion walks
  // the index, never the keyspace.
  const std::string index = services::ClientIndexKey(victim_.record.ID);
  for (const std::string& member : {set_key, services::SessionKey(session_)}) {
    SCOPED_TRACE(member);
    auto listed = app_.redis().Do({"SISMEMBER", index, member});
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->integer, 1);
  }
  const std::string unlisted = services::TokenSetKey(NewUUID(), victim_.record.ID);
  ASSERT_TRUE(app_.redis().Do({"SADD", unlisted, "x"}).has_value());

  HttpResult deleted = Admin("DELETE", "/api/v1/admin/clients/victim");
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(app_.redis().Exists(index).value_or(true), false);
  EXPECT_EQ(app_.redis().Exists(unlisted).value_or(false), true);
  expectRefused(refusals(/*removed=*/true));
  expectOtherClientUntouched();

  for (const char* table : {"refresh_tokens", "authorization_codes", "user_consents"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Rows(table), "0");
  }
  EXPECT_EQ(app_.redis().Exists(services::AccessTokenKey(access)).value_or(true), false);
  EXPECT_EQ(app_.redis().Exists(set_key).value_or(true), false);
  // The consent listing no longer names it.
  HttpResult consents = app_.Request("GET", "/api/v1/me/consents", "", {TestApp::Bearer(other_.AccessToken)});
  ASSERT_EQ(consents.status, 200);
  EXPECT_EQ(consents.body.find("\"victim\""), std::string::npos) << consents.body;
}

// With Redis out of reach the deletion is reported as failed, the client is
// left deactivated (so nothing of it works meanwhile), and repeating the
// deletion finishes it.
TEST_F(ClientRevocationTest, ADeletionThatCannotReachRedisLeavesTheClientDeactivated) {
  Error err = app_.ServiceWithoutRedis()->DeleteClient("operator", "victim");
  EXPECT_EQ(models::AsAPIErrorRecord(err) != nullptr ? models::AsAPIErrorRecord(err)->Code() : 0, 500);
  EXPECT_EQ(Scalar("SELECT is_active FROM oauth_clients WHERE client_id = 'victim'"), "f");
  expectRefused(refusals(/*removed=*/false));

  ASSERT_EQ(Admin("DELETE", "/api/v1/admin/clients/victim").status, 204);
  EXPECT_EQ(Scalar("SELECT count(*) FROM oauth_clients WHERE client_id = 'victim'"), "0");
  EXPECT_EQ(app_.redis().Exists(services::AccessTokenKey(Text(pair_, "access_token"))).value_or(true), false);
}

// The same for a deactivation: with Redis out of reach it is reported as
// failed with the client deactivated, and repeating it ends the tokens.
TEST_F(ClientRevocationTest, ADeactivationThatCannotReachRedisIsRepeated) {
  models::ClientUpdateInput change;
  change.IsActive = false;
  auto failed = app_.ServiceWithoutRedis()->UpdateClient("operator", "victim", change);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(models::AsAPIErrorRecord(failed.error()) != nullptr ? models::AsAPIErrorRecord(failed.error())->Code() : 0,
            500);
  EXPECT_EQ(Scalar("SELECT is_active FROM oauth_clients WHERE client_id = 'victim'"), "f");
  expectRefused(refusals(/*removed=*/false));

  ASSERT_EQ(Admin("PUT", "/api/v1/admin/clients/victim", R"({"is_active":false})").status, 204);
  expectRefused(refusals(/*removed=*/true));
}

}  // namespace
}  // namespace latchkey::handlers
