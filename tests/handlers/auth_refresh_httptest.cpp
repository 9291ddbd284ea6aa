// The JSON refresh endpoint for clients that keep HTTP Basic credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/app.h"
#include "support/error_bodies.h"

using latchkey::testing::kBadRequestBody;
using latchkey::testing::kInternalBody;
using latchkey::testing::kUnauthorizedBody;

namespace latchkey {
namespace {

using testing::Headers;
using testing::TestApp;
using testing::TestClient;

constexpr const char* kPassword = "refresh-password";

std::string RefreshBody(const std::string& token) {
  return boost::json::serialize(boost::json::object{{"refresh_token", token}});
}

class RefreshTest : public ::testing::Test {
 protected:
  TestApp app_;
  TestClient client_ = app_.CreateClient("refresh-app", "refresh-secret", true);
  TestClient other_ = app_.CreateClient("refresh-other", "other-secret", true);
  models::User user_ = app_.CreateUser("refresh@example.test", kPassword);
};

TEST_F(RefreshTest, RefusalsLeaveTheTokenUsable) {
  const auto pair = app_.Login(client_, user_.Email, kPassword, "profile:read");
  ASSERT_FALSE(pair.RefreshToken.empty());
  const auto basic = TestApp::Basic("refresh-app", "refresh-secret");
  const std::string valid = RefreshBody(pair.RefreshToken);

  struct Case {
    std::string name;
    std::string body;
    Headers headers;
    int want_status;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"empty body", "", {basic}, 400, kBadRequestBody},
      {"not JSON", "refresh_token=" + pair.RefreshToken, {basic}, 400, kBadRequestBody},
      {"no refresh_token", "{}", {basic}, 400, kBadRequestBody},
      {"empty refresh_token", R"({"refresh_token":""})", {basic}, 400, kBadRequestBody},
      {"refresh_token of another type", R"({"refresh_token":42})", {basic}, 400, kBadRequestBody},
      {"bad body without credentials", "{}", {}, 400, kBadRequestBody},
      {"no credentials", valid, {}, 401, kUnauthorizedBody},
      {"credentials only in the body",
       boost::json::serialize(boost::json::object{
           {"refresh_token", pair.RefreshToken}, {"client_id", "refresh-app"}, {"client_secret", "refresh-secret"}}),
       {},
       401,
       kUnauthorizedBody},
      {"bearer instead of basic", valid, {TestApp::Bearer(pair.AccessToken)}, 401, kUnauthorizedBody},
      {"wrong secret", valid, {TestApp::Basic("refresh-app", "nope")}, 401, kUnauthorizedBody},
      {"token of another client", valid, {TestApp::Basic("refresh-other", "other-secret")}, 401, kUnauthorizedBody},
      {"unknown token", RefreshBody(pair.RefreshToken + "x"), {basic}, 401, kUnauthorizedBody},
      {"access token", RefreshBody(pair.AccessToken), {basic}, 401, kUnauthorizedBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app_.Request("POST", "/api/v1/auth/refresh", c.body, c.headers);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_FALSE(r.Header("WWW-Authenticate").has_value());
  }
  auto r = app_.Request("POST", "/api/v1/auth/refresh", valid, {basic});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(RefreshTest, IssuesANewPairOnce) {
  const auto pair = app_.Login(client_, user_.Email, kPassword, "profile:read profile:edit");
  ASSERT_FALSE(pair.RefreshToken.empty());

  auto r = app_.Request("POST", "/api/v1/auth/refresh", RefreshBody(pair.RefreshToken),
                        {TestApp::Basic("refresh-app", "refresh-secret"), {"Content-Type", "text/plain"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("Pragma"), "no-cache");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");

  const boost::json::value v = r.JSON();
  const auto& o = v.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "token_type", "expires_in", "scope"}));
  EXPECT_EQ(o.at("token_type").as_string(), "Bearer");
  EXPECT_EQ(o.at("expires_in").to_number<std::int64_t>(), 86400);
  EXPECT_EQ(o.at("scope").as_string(), "profile:read profile:edit");
  const std::string access(o.at("access_token").as_string());
  const std::string refresh(o.at("refresh_token").as_string());
  EXPECT_NE(access, pair.AccessToken);
  EXPECT_NE(refresh, pair.RefreshToken);

  auto me = app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(access)});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.JSON().at("id").as_string(), ToString(user_.ID));

  // The presented refresh token is spent: presented again, it is refused and
  // ends its family, the successor and its access token included.
  r = app_.Request("POST", "/api/v1/auth/refresh", RefreshBody(pair.RefreshToken),
                   {TestApp::Basic("refresh-app", "refresh-secret")});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kUnauthorizedBody);
  EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(access)}).status, 401);
  r = app_.Request("POST", "/api/v1/auth/refresh", RefreshBody(refresh),
                   {TestApp::Basic("refresh-app", "refresh-secret")});
  EXPECT_EQ(r.status, 401) << r.body;
}

// A store failure is no verdict on the token: it is answered 500, and the
// token refreshes once the store is back.
TEST_F(RefreshTest, StoreFailureIsAServerErrorAndKeepsTheToken) {
  const auto pair = app_.Login(client_, user_.Email, kPassword, "profile:read");
  ASSERT_FALSE(pair.RefreshToken.empty());
  app_.database().Exec("ALTER TABLE refresh_tokens RENAME TO refresh_tokens_off");
  auto r = app_.Request("POST", "/api/v1/auth/refresh", RefreshBody(pair.RefreshToken),
                        {TestApp::Basic("refresh-app", "refresh-secret")});
  app_.database().Exec("ALTER TABLE refresh_tokens_off RENAME TO refresh_tokens");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternalBody);
  r = app_.Request("POST", "/api/v1/auth/refresh", RefreshBody(pair.RefreshToken),
                   {TestApp::Basic("refresh-app", "refresh-secret")});
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace latchkey
