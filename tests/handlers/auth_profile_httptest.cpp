// Reading, editing and deleting the caller's own profile, over HTTP against
// real stores.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "models/records.h"
#include "services/helpers.h"
#include "services/service.h"
#include "support/app.h"
#include "support/error_bodies.h"

using latchkey::testing::kBadRequestBody;
using latchkey::testing::kUnauthorizedBody;

namespace latchkey {
namespace {

using testing::HttpResult;
using testing::TestApp;
using testing::TestClient;

constexpr const char* kPassword = "first-password";
constexpr const char* kAllScopes = "profile:read profile:edit profile:delete profile:consent:read";

class ProfileTest : public ::testing::Test {
 protected:
  models::User Stored() {
    auto u = app_.user_repo().GetUserByID(user_.ID);
    EXPECT_TRUE(u) << ErrorText(u.error());
    return u.value_or(models::User{});
  }

  std::string Login(const TestClient& client, const std::string& scope = kAllScopes) {
    return app_.Login(client, user_.Email, kPassword, scope).AccessToken;
  }

  TestApp app_;
  TestClient client_ = app_.CreateClient("profile-app", "profile-secret", true);
  models::User user_ = app_.CreateUser("profile@example.test", kPassword);
};

TEST_F(ProfileTest, ReadsTheCallersAccount) {
  const std::string token = Login(client_, "profile:read");
  ASSERT_FALSE(token.empty());
  auto r = app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(token)});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The account's JSON form and whether it has a second factor.
  auto profile = [&] {
    boost::json::value v = models::ToJSON(Stored());
    v.as_object()["second_factor"] = false;
    return boost::json::serialize(v);
  };
  EXPECT_EQ(r.body, profile());
  EXPECT_EQ(r.body.find("password"), std::string::npos);
  EXPECT_EQ(r.body.find("birth_date"), std::string::npos);

  // Every request reads the account afresh: a change made elsewhere shows at once.
  app_.database().Exec("UPDATE users SET first_name = 'Changed', is_admin = true WHERE id = '" + ToString(user_.ID) +
                       "'");
  r = app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(token)});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, profile());
  EXPECT_NE(r.body.find(R"("first_name":"Changed")"), std::string::npos);
}

TEST_F(ProfileTest, UpdateMergesFieldByField) {
  app_.database().Exec("UPDATE users SET birth_date = '1980-01-02T00:00:00Z' WHERE id = '" + ToString(user_.ID) + "'");
  const std::string token = Login(client_);
  ASSERT_FALSE(token.empty());

  using Check = std::function<void(const models::User& before, const models::User& after)>;
  const Check unchanged_fields = [](const models::User& before, const models::User& after) {
    EXPECT_EQ(after.FirstName, before.FirstName);
    EXPECT_EQ(after.SecondName, before.SecondName);
    EXPECT_EQ(after.Sex, before.Sex);
    EXPECT_EQ(after.BirthDate, before.BirthDate);
    EXPECT_EQ(after.PasswordHash, before.PasswordHash);
  };
  struct Case {
    std::string name;
    std::string body;
    int want_status;
    std::string want_error;  // the exact body of a refusal
    Check check;             // for a success: what changed
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", 200, "", unchanged_fields},
      {"empty texts", R"({"first_name":"","second_name":"","sex":"","password":""})", 200, "", unchanged_fields},
      {"null birth date keeps the stored one", R"({"birth_date":null})", 200, "", unchanged_fields},
      {"e-mail is ignored", R"({"email":"other@example.test"})", 200, "",
       [&](const models::User& before, const models::User& after) {
         unchanged_fields(before, after);
         EXPECT_EQ(after.Email, "profile@example.test");
       }},
      {"names and sex", R"({"first_name":"Жанна","second_name":"Dark","sex":"MALE"})", 200, "",
       [](const models::User& before, const models::User& after) {
         EXPECT_EQ(after.FirstName, "Жанна");
         EXPECT_EQ(after.SecondName, "Dark");
         EXPECT_EQ(after.Sex, "MALE");
         EXPECT_EQ(after.BirthDate, before.BirthDate);
         EXPECT_EQ(after.PasswordHash, before.PasswordHash);
       }},
      {"new birth date replaces", R"({"birth_date":"1991-07-08T00:00:00Z"})", 200, "",
       [](const models::User&, const models::User& after) {
         ASSERT_TRUE(after.BirthDate);
         EXPECT_EQ(FormatRFC3339(*after.BirthDate), "1991-07-08T00:00:00Z");
       }},
      // A new password needs the current one, whatever the token allows.
      {"password without the current one", R"({"password":"second-password"})", 401, kUnauthorizedBody, nullptr},
      {"password with a wrong current one", R"({"password":"second-password","current_password":"first-passworD"})",
       401, kUnauthorizedBody, nullptr},
      {"password is re-hashed", R"({"password":"second-password","current_password":"first-password"})", 200, "",
       [](const models::User& before, const models::User& after) {
         EXPECT_NE(after.PasswordHash, before.PasswordHash);
         EXPECT_TRUE(after.PasswordHash.starts_with("$2a$10$"));
         EXPECT_TRUE(services::BcryptVerify("second-password", after.PasswordHash));
         EXPECT_EQ(after.FirstName, before.FirstName);
       }},
      {"one-character name", R"({"first_name":"A"})", 400, kBadRequestBody, nullptr},
      {"unknown sex", R"({"sex":"OTHER"})", 400, kBadRequestBody, nullptr},
      {"bare date", R"({"birth_date":"1990-05-01"})", 400, kBadRequestBody, nullptr},
      {"not JSON", "first_name=Ann", 400, kBadRequestBody, nullptr},
      {"empty body", "", 400, kBadRequestBody, nullptr},
      {"password over 72 bytes",
       R"({"first_name":"Never","current_password":"second-password","password":")" + std::string(73, 'x') + R"("})",
       400, R"({"message":"the password must have at most 72 bytes","error":"bad_request"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const models::User before = Stored();
    auto r = app_.Request("PATCH", "/api/v1/me", c.body, {TestApp::Bearer(token)});
    const models::User after = Stored();
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(after.Email, before.Email);
    EXPECT_EQ(after.CreatedAt, before.CreatedAt);
    EXPECT_EQ(after.IsAdmin, before.IsAdmin);
    if (c.want_status != 200) {
      EXPECT_EQ(r.body, c.want_error);
      EXPECT_EQ(boost::json::serialize(models::ToJSON(after)), boost::json::serialize(models::ToJSON(before)));
      EXPECT_EQ(after.PasswordHash, before.PasswordHash);
      continue;
    }
    EXPECT_EQ(r.body, boost::json::serialize(models::ToJSON(after)));
    EXPECT_GT(after.UpdatedAt, before.UpdatedAt);
    c.check(before, after);
  }
}

TEST_F(ProfileTest, DeletionEndsTheAccountAndItsTokens) {
  TestClient other = app_.CreateClient("profile-other", "other-secret", true);
  const auto pair = app_.Login(client_, user_.Email, kPassword, kAllScopes);
  const auto other_pair = app_.Login(other, user_.Email, kPassword, kAllScopes);
  ASSERT_FALSE(pair.AccessToken.empty());
  ASSERT_FALSE(other_pair.AccessToken.empty());
  const std::string user_filter = "user_id = '" + ToString(user_.ID) + "'";
  ASSERT_EQ(app_.database().Scalar("SELECT count(*) FROM refresh_tokens WHERE " + user_filter), "2");

  auto r = app_.Request("DELETE", "/api/v1/me", "", {TestApp::Bearer(pair.AccessToken)});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM users WHERE id = '" + ToString(user_.ID) + "'"), "0");
  EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM refresh_tokens WHERE " + user_filter), "0");
  // The presented token's entry is gone; the other one stays until it
  // expires, but is refused because the account is gone.
  EXPECT_EQ(app_.redis().Exists(services::AccessTokenKey(pair.AccessToken)), false);
  EXPECT_EQ(app_.redis().Exists(services::AccessTokenKey(other_pair.AccessToken)), true);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/me"}, {"GET", "/api/v1/me/consents"}, {"DELETE", "/api/v1/me"}}) {
    for (const std::string& token : {pair.AccessToken, other_pair.AccessToken}) {
      SCOPED_TRACE(method + " " + target);
      auto refused = app_.Request(method, target, "", {TestApp::Bearer(token)});
      EXPECT_EQ(refused.status, 401);
      EXPECT_EQ(refused.body, kUnauthorizedBody);
    }
  }

  // The entry left behind is reported inactive to a resource server.
  r = app_.Request("POST", "/oauth/introspect",
                   boost::json::serialize(boost::json::object{{"token", other_pair.AccessToken}}),
                   {{"Content-Type", "application/json"}, TestApp::Basic("profile-other", "other-secret")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"active":false,"sub":"","is_admin":false,"positions":null,"permissions":null})");

  // The address is free again.
  (void)app_.redis().Del({"rl_count:register:127.0.0.1"});
  boost::json::object body{{"email", user_.Email},
                           {"password", "third-password"},
                           {"first_name", "Re"},
                           {"second_name", "Turned"},
                           {"sex", "FEMALE"}};
  r = app_.Request("POST", "/api/v1/auth/register", boost::json::serialize(body),
                   {TestApp::Basic("profile-app", "profile-secret")});
  EXPECT_EQ(r.status, 201) << r.body;
}

// Validation trims white space around the token, Unicode white space
// included, so the entry the deletion removes must be found the same way.
TEST_F(ProfileTest, DeletionRemovesTheEntryOfATokenSentWithWhiteSpace) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"second blank", " ", ""},
      {"tab", "\t", ""},
      {"no-break space", "\u00a0", ""},
      {"ideographic space on both sides", "\u3000", "\u3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "blank-" + std::to_string(&c - cases.data()) + "@example.test";
    const models::User user = app_.CreateUser(email, kPassword);
    const std::string token = app_.Login(client_, email, kPassword, kAllScopes).AccessToken;
    ASSERT_FALSE(token.empty());
    const std::string header = "Bearer " + c.before + token + c.after;

    auto r = app_.Request("GET", "/api/v1/me", "", {{"Authorization", header}});
    ASSERT_EQ(r.status, 200) << r.body;
    r = app_.Request("DELETE", "/api/v1/me", "", {{"Authorization", header}});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(app_.redis().Exists(services::AccessTokenKey(token)), false);
    EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM users WHERE id = '" + ToString(user.ID) + "'"), "0");
  }
}

}  // namespace
}  // namespace latchkey
