// Listing and revoking the caller's consents, over HTTP against real stores.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "db/redis.h"
#include "models/api_error.h"
#include "repositories/oauth_repository.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "services/service.h"
#include "support/app.h"
#include "support/error_bodies.h"

using latchkey::testing::kInternalBody;
using latchkey::testing::kNotFoundBody;
using latchkey::testing::kUnauthorizedBody;

namespace latchkey {
namespace {

using testing::FormEncode;
using testing::HttpResult;
using testing::TestApp;
using testing::TestClient;

constexpr const char* kPassword = "consent-password";
constexpr const char* kScopes = "profile:read profile:consent:read profile:consent:delete";

class ConsentTest : public ::testing::Test {
 protected:
  services::TokenPair Login(const TestClient& client, const std::string& scope = kScopes) {
    return app_.Login(client, user_.Email, kPassword, scope);
  }

  HttpResult Get(const std::string& target, const std::string& token) {
    return app_.Request("GET", target, "", {TestApp::Bearer(token)});
  }
  HttpResult Revoke(const std::string& client_id, const std::string& token) {
    return app_.Request("DELETE", "/api/v1/me/consent/" + client_id, "", {TestApp::Bearer(token)});
  }
  HttpResult RefreshAtTokenEndpoint(const TestClient& client, const std::string& refresh_token) {
    return app_.Request("POST", "/oauth/token",
                        FormEncode({{"grant_type", "refresh_token"},
                                    {"refresh_token", refresh_token},
                                    {"client_id", client.record.ClientID},
                                    {"client_secret", client.secret}}),
                        {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
  std::string Sql(const std::string& sql) { return app_.database().Scalar(sql); }
  std::string StandingConsents(const TestClient& client) {
    return Sql("SELECT count(*) FROM user_consents WHERE revoked_at IS NULL AND user_id = '" + ToString(user_.ID) +
               "' AND client_id = '" + ToString(client.record.ID) + "'");
  }
  std::string RefreshTokens(const TestClient& client) {
    return Sql("SELECT count(*) FROM refresh_tokens WHERE user_id = '" + ToString(user_.ID) + "' AND client_id = '" +
               ToString(client.record.ID) + "'");
  }

  TestApp app_;
  TestClient alpha_ = app_.CreateClient("alpha-app", "alpha-secret", true);
  TestClient beta_ = app_.CreateClient("beta-app", "beta-secret", true);
  models::User user_ = app_.CreateUser("consent@example.test", kPassword);
};

TEST_F(ConsentTest, ListsStandingConsentsNewestFirst) {
  const auto alpha = Login(alpha_, "profile:read profile:consent:read");
  const auto beta = Login(beta_);
  ASSERT_FALSE(alpha.AccessToken.empty());
  ASSERT_FALSE(beta.AccessToken.empty());
  app_.database().Exec("UPDATE user_consents SET scopes = 'null' WHERE client_id = '" + ToString(alpha_.record.ID) +
                       "'");

  auto r = Get("/api/v1/me/consents", beta.AccessToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  const auto list = r.JSON();
  ASSERT_TRUE(list.is_array()) << r.body;
  ASSERT_EQ(list.as_array().size(), 2u);

  const auto& first = list.as_array()[0].as_object();
  const auto& second = list.as_array()[1].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "client_id", "client_name", "scopes", "authorized_at", "last_used_at"}));
  EXPECT_EQ(first.at("client_id").as_string(), "beta-app");
  EXPECT_EQ(first.at("client_name").as_string(), "beta-app app");
  EXPECT_EQ(boost::json::serialize(first.at("scopes")),
            R"(["profile:read","profile:consent:read","profile:consent:delete"])");
  EXPECT_EQ(first.at("id").as_string(),
            Sql("SELECT id FROM user_consents WHERE client_id = '" + ToString(beta_.record.ID) + "'"));
  EXPECT_EQ(second.at("client_id").as_string(), "alpha-app");
  EXPECT_TRUE(second.at("scopes").is_null());

  // Without a standing consent the list is null, not [].
  app_.database().Exec("UPDATE user_consents SET revoked_at = now() WHERE user_id = '" + ToString(user_.ID) + "'");
  r = Get("/api/v1/me/consents", beta.AccessToken);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
}

// A refresh marks the consent used; that write follows the answer instead
// of delaying it, and is not lost.
TEST_F(ConsentTest, ARefreshMarksTheConsentUsedAfterItsAnswer) {
  auto pair = Login(alpha_);
  const std::string where =
      " WHERE user_id = '" + ToString(user_.ID) + "' AND client_id = '" + ToString(alpha_.record.ID) + "'";
  app_.database().Exec("UPDATE user_consents SET last_used_at = '2000-01-01T00:00:00Z'" + where);
  auto r = RefreshAtTokenEndpoint(alpha_, pair.RefreshToken);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string touched;
  for (int i = 0; i < 100; ++i) {
    touched = Sql("SELECT last_used_at > now() - interval '1 minute' FROM user_consents" + where);
    if (touched == "t") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(touched, "t");
}

TEST_F(ConsentTest, RevocationEndsTheClientsTokensOnly) {
  // Two sign-ins with alpha: both access tokens must go with the consent.
  const auto alpha1 = Login(alpha_);
  const auto alpha2 = Login(alpha_);
  const auto beta = Login(beta_);
  ASSERT_FALSE(alpha1.AccessToken.empty());
  ASSERT_FALSE(alpha2.AccessToken.empty());
  ASSERT_FALSE(beta.AccessToken.empty());
  ASSERT_EQ(RefreshTokens(alpha_), "2");

  auto r = Revoke("alpha-app", beta.AccessToken);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  EXPECT_EQ(StandingConsents(alpha_), "0");
  EXPECT_EQ(RefreshTokens(alpha_), "0");
  EXPECT_EQ(app_.redis().Exists(services::TokenSetKey(user_.ID, alpha_.record.ID)), false);
  for (const auto* token : {&alpha1.AccessToken, &alpha2.AccessToken}) {
    r = Get("/api/v1/me", *token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthorizedBody);
  }
  r = RefreshAtTokenEndpoint(alpha_, alpha1.RefreshToken);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON().at("error").as_string(), "invalid_grant");

  // beta's consent, access token and refresh token are untouched.
  r = Get("/api/v1/me/consents", beta.AccessToken);
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.JSON().is_array()) << r.body;
  ASSERT_EQ(r.JSON().as_array().size(), 1u);
  EXPECT_EQ(r.JSON().as_array()[0].at("client_id").as_string(), "beta-app");
  EXPECT_EQ(Get("/api/v1/me", beta.AccessToken).status, 200);
  EXPECT_EQ(RefreshAtTokenEndpoint(beta_, beta.RefreshToken).status, 200);

  // Repeating the revocation is harmless.
  r = Revoke("alpha-app", beta.AccessToken);
  EXPECT_EQ(r.status, 204);
}

TEST_F(ConsentTest, RevocationNamesAClientExactly) {
  const auto beta = Login(beta_);
  const auto alpha = Login(alpha_);
  ASSERT_FALSE(beta.AccessToken.empty());
  TestClient never = app_.CreateClient("never-app", "never-secret", true);
  TestClient retired = app_.CreateClient("retired-app", "retired-secret", true);
  ASSERT_FALSE(Login(retired).AccessToken.empty());
  app_.database().Exec("UPDATE oauth_clients SET is_active = false WHERE client_id = 'retired-app'");

  struct Case {
    std::string name;
    std::string client_id;
    int want_status;
  };
  const std::vector<Case> cases = {
      {"unknown client", "nobody-app", 404},
      // Listed among the consents, so it can be revoked too.
      {"inactive client", "retired-app", 204},
      {"identifier in another case", "ALPHA-APP", 404},
      {"client never approved", "never-app", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Revoke(c.client_id, beta.AccessToken);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_status == 404 ? kNotFoundBody : "");
  }
  // The inactive client's consent and tokens are gone: reactivated, it finds
  // nothing. Nothing was revoked for alpha.
  EXPECT_EQ(StandingConsents(retired), "0");
  EXPECT_EQ(RefreshTokens(retired), "0");
  EXPECT_EQ(StandingConsents(alpha_), "1");
  EXPECT_EQ(Get("/api/v1/me", alpha.AccessToken).status, 200);
  auto r = Get("/api/v1/me/consents", beta.AccessToken);
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.JSON().is_array()) << r.body;
  EXPECT_EQ(r.JSON().as_array().size(), 2u);
}

TEST_F(ConsentTest, RedisFailureDuringCleanUpIsReportedAndARetryFinishes) {
  const auto alpha = Login(alpha_);
  const auto beta = Login(beta_);
  ASSERT_FALSE(alpha.AccessToken.empty());
  ASSERT_FALSE(beta.AccessToken.empty());

  // The same stores, but a Redis that cannot be reached.
  auto cut_off = app_.ServiceWithoutRedis();
  Error err = cut_off->RevokeConsent(user_.ID, "alpha-app");
  EXPECT_TRUE(models::IsInternal(err));
  // The database part stands; the access token survived and the failure says so.
  EXPECT_EQ(StandingConsents(alpha_), "0");
  EXPECT_EQ(RefreshTokens(alpha_), "0");
  EXPECT_EQ(Get("/api/v1/me", alpha.AccessToken).status, 200);

  auto r = Revoke("alpha-app", beta.AccessToken);
  EXPECT_EQ(r.status, 204);
  r = Get("/api/v1/me", alpha.AccessToken);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kUnauthorizedBody);
  EXPECT_EQ(Get("/api/v1/me", beta.AccessToken).status, 200);
}

// A failing revocation transaction is answered as a server error, changes
// nothing in the database and leaves Redis alone; a failing listing query is
// a server error too.
TEST_F(ConsentTest, StoreFailuresChangeNothing) {
  const auto alpha = Login(alpha_);
  const auto beta = Login(beta_);
  ASSERT_FALSE(alpha.AccessToken.empty());
  ASSERT_FALSE(beta.AccessToken.empty());
  const std::string set_key = services::TokenSetKey(user_.ID, alpha_.record.ID);
  ASSERT_EQ(app_.redis().Exists(set_key).value_or(false), true);

  // The consent is marked first, so a refusal of the refresh-token deletion
  // proves the mark is rolled back with it.
  app_.database().Exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  app_.database().Exec(
      "CREATE TRIGGER refuse_refresh_tokens BEFORE DELETE ON refresh_tokens FOR EACH ROW EXECUTE FUNCTION refuse()");

  Error err = app_.svc().RevokeConsent(user_.ID, "alpha-app");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(models::AsAPIErrorRecord(err), nullptr) << ErrorText(err);
  EXPECT_NE(ErrorText(err).find("refused"), std::string::npos) << ErrorText(err);

  auto r = Revoke("alpha-app", beta.AccessToken);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternalBody);
  EXPECT_EQ(StandingConsents(alpha_), "1");
  EXPECT_EQ(RefreshTokens(alpha_), "1");
  EXPECT_EQ(app_.redis().Exists(set_key).value_or(false), true);
  EXPECT_EQ(app_.redis().Exists(services::AccessTokenKey(alpha.AccessToken)).value_or(false), true);
  EXPECT_EQ(Get("/api/v1/me", alpha.AccessToken).status, 200);

  // Once the store accepts the deletion, repeating the request finishes it.
  app_.database().Exec("DROP TRIGGER refuse_refresh_tokens ON refresh_tokens");
  r = Revoke("alpha-app", beta.AccessToken);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(StandingConsents(alpha_), "0");
  EXPECT_EQ(Get("/api/v1/me", alpha.AccessToken).status, 401);

  app_.database().Exec("ALTER TABLE user_consents RENAME TO user_consents_away");
  r = Get("/api/v1/me/consents", beta.AccessToken);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternalBody);
  app_.database().Exec("ALTER TABLE user_consents_away RENAME TO user_consents");
}

}  // namespace
}  // namespace latchkey
