// Registration of accounts by trusted clients, over HTTP against real stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "services/helpers.h"
#include "support/app.h"
#include "support/error_bodies.h"

using latchkey::testing::kAlreadyExistsBody;
using latchkey::testing::kBadRequestBody;
using latchkey::testing::kForbiddenBody;
using latchkey::testing::kUnauthorizedBody;

namespace latchkey {
namespace {

using testing::Headers;
using testing::HttpResult;
using testing::TestApp;
using testing::TestClient;

constexpr const char* kTooLong = R"({"message":"the password must have at most 72 bytes","error":"bad_request"})";

std::string Body(const std::string& email, const std::string& password) {
  boost::json::object o{
      {"email", email}, {"password", password}, {"first_name", "Ada"}, {"second_name", "Lovelace"}, {"sex", "FEMALE"}};
  return boost::json::serialize(o);
}

class RegisterTest : public ::testing::Test {
 protected:
  // Registration is rate-limited per client address and every request here
  // comes from the loopback address, so each one starts a fresh count.
  HttpResult Register(const std::string& body, const Headers& headers) {
    (void)app_.redis().Del({"rl_count:register:127.0.0.1"});
    return app_.Request("POST", "/api/v1/auth/register", body, headers);
  }

  std::string Count(const std::string& where) {
    return app_.database().Scalar("SELECT count(*) FROM users WHERE " + where);
  }

  TestApp app_;
  TestClient trusted_ = app_.CreateClient("reg-trusted", "trusted secret", true);
  TestClient plain_ = app_.CreateClient("reg-plain", "plain-secret", false);
  TestClient retired_ = app_.CreateClient("reg-retired", "retired-secret", true);
  models::User existing_ = app_.CreateUser("taken@example.test", "existing-pass");
};

TEST_F(RegisterTest, RefusalsInTheirOrder) {
  app_.database().Exec("UPDATE oauth_clients SET is_active = false WHERE client_id = 'reg-retired'");
  const auto good = TestApp::Basic("reg-trusted", "trusted secret");
  const std::string valid = Body("new@example.test", "long-enough-1");

  struct Case {
    std::string name;
    std::string body;
    Headers headers;
    int want_status;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"bad body before missing credentials", R"({"email":"x"})", {}, 400, kBadRequestBody},
      {"empty body", "", {good}, 400, kBadRequestBody},
      {"malformed JSON", "{", {good}, 400, kBadRequestBody},
      {"wrong JSON type",
       R"({"email":"new@example.test","password":12345678,"first_name":"Ada",)"
       R"("second_name":"Lovelace","sex":"FEMALE"})",
       {good},
       400,
       kBadRequestBody},
      {"sex in lower case",
       R"({"email":"new@example.test","password":"long-enough-1","first_name":"Ada",)"
       R"("second_name":"Lovelace","sex":"female"})",
       {good},
       400,
       kBadRequestBody},
      {"password too short", Body("new@example.test", "short"), {good}, 400, kBadRequestBody},
      {"no credentials", valid, {}, 401, kUnauthorizedBody},
      {"bearer instead of basic", valid, {TestApp::Bearer("reg-trusted")}, 401, kUnauthorizedBody},
      {"wrong secret", valid, {TestApp::Basic("reg-trusted", "wrong")}, 401, kUnauthorizedBody},
      {"unknown client", valid, {TestApp::Basic("reg-nobody", "trusted secret")}, 401, kUnauthorizedBody},
      {"inactive client", valid, {TestApp::Basic("reg-retired", "retired-secret")}, 401, kUnauthorizedBody},
      {"client identifier in another case",
       valid,
       {TestApp::Basic("REG-TRUSTED", "trusted secret")},
       401,
       kUnauthorizedBody},
      {"untrusted client", valid, {TestApp::Basic("reg-plain", "plain-secret")}, 403, kForbiddenBody},
      {"exact duplicate", Body("taken@example.test", "long-enough-1"), {good}, 409, kAlreadyExistsBody},
      // Addresses are compared without case.
      {"duplicate in another case", Body("Taken@Example.TEST", "long-enough-1"), {good}, 409, kAlreadyExistsBody},
      // Refused before the e-mail is looked at: bcrypt would cut it to 72.
      {"password over 72 bytes", Body("new@example.test", std::string(73, 'a')), {good}, 400, kTooLong},
      {"password over 72 bytes, taken e-mail", Body("taken@example.test", std::string(73, 'a')), {good}, 400, kTooLong},
      {"73 bytes in 72 characters", Body("new@example.test", "\u00e9" + std::string(71, 'a')), {good}, 400, kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Register(c.body, c.headers);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_FALSE(r.Header("WWW-Authenticate").has_value());
  }
  EXPECT_EQ(Count("email = 'new@example.test'"), "0");
  EXPECT_EQ(Count("true"), "1");
}

TEST_F(RegisterTest, CreatesTheAccount) {
  auto r =
      Register(Body("New.Person@example.test", "long-enough-1"), {TestApp::Basic("reg-trusted", "trusted secret")});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");

  const boost::json::value v = r.JSON();
  const auto& o = v.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "email_verified", "first_name", "second_name", "sex",
                                            "is_admin", "created_at", "updated_at"}));
  EXPECT_EQ(o.at("email").as_string(), "New.Person@example.test");  // stored as given
  EXPECT_EQ(o.at("email_verified").as_bool(), false);
  EXPECT_EQ(o.at("first_name").as_string(), "Ada");
  EXPECT_EQ(o.at("second_name").as_string(), "Lovelace");
  EXPECT_EQ(o.at("sex").as_string(), "FEMALE");
  EXPECT_EQ(o.at("is_admin").as_bool(), false);
  EXPECT_EQ(o.at("created_at"), o.at("updated_at"));

  auto id = ParseUUID(o.at("id").as_string());
  ASSERT_TRUE(id);
  auto stored = app_.user_repo().GetUserByID(*id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->PasswordHash.starts_with("$2a$10$"));
  EXPECT_TRUE(services::BcryptVerify("long-enough-1", stored->PasswordHash));
  EXPECT_FALSE(stored->BirthDate.has_value());
}

TEST_F(RegisterTest, KeepsBirthDateAndTheWholeLongestPassword) {
  const std::string password(72, 'p');
  boost::json::object body{{"email", "born@example.test"},
                           {"password", password},
                           {"first_name", "Grace"},
                           {"second_name", "Hopper"},
                           {"birth_date", "1990-05-01T00:00:00Z"},
                           {"sex", "FEMALE"}};
  // Standard clients form-encode the Basic parts, so the blank in the secret
  // arrives as "+".
  auto r = Register(boost::json::serialize(body), {TestApp::Basic("reg-trusted", "trusted+secret")});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.JSON().at("birth_date").as_string(), "1990-05-01T00:00:00Z");

  // The session sign-in proves that all 72 bytes were hashed.
  auto pair = app_.Login(trusted_, "born@example.test", password, "profile:read");
  ASSERT_FALSE(pair.AccessToken.empty());
  auto stored = app_.user_repo().GetUserByEmail("born@example.test");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(services::BcryptVerify(password.substr(0, 71), stored->PasswordHash));
}

}  // namespace
}  // namespace latchkey
