// The account API of second factors over HTTP: the authenticator app's
// enrolment (codes from oathtool), recovery codes, passkeys with a software
// authenticator for the front-end's origin, and the refusal of tokens that
// a third-party application holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "handlers/oauth_httptest_support.h"
#include "support/app.h"
#include "support/authenticator.h"
#include "util/base64url.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;

std::string OathtoolNow(const std::string& base32) {
  FILE* out = popen(("oathtool --totp -b " + base32).c_str(), "r");
  if (out == nullptr) return "";
  char line[64] = {};
  std::string code = fgets(line, sizeof line, out) != nullptr ? std::string(line, 6) : "";
  pclose(out);
  return code;
}

AppOptions WithKey() {
  AppOptions o = ManySignIns();
  o.key_encryption_key = true;
  return o;
}

class SecondFactorAPITest : public ::testing::Test {
 protected:
  SecondFactorAPITest()
      : app_(WithKey()),
        first_party_(app_.CreateClient("account", "account secret", true)),
        user_(app_.CreateUser("ada@example.test", "correct horse")) {
    token_ = Text(IssuePair(app_, first_party_, "ada@example.test", "correct horse", "profile:read profile:edit"),
                  "access_token");
  }

  HttpResult Call(const std::string& method, const std::string& path, const boost::json::object& body = {},
                  const std::string& token = "") {
    Headers h{TestApp::Bearer(token.empty() ? token_ : token), {"Content-Type", "application/json"}};
    return app_.Request(method, path, method == "GET" || method == "DELETE" ? "" : boost::json::serialize(body), h);
  }

  TestApp app_;
  TestClient first_party_;
  models::User user_;
  std::string token_;
};

TEST_F(SecondFactorAPITest, AuthenticatorAppEnrolment) {
  HttpResult summary = Call("GET", "/api/v1/me/second-factor");
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(summary.body, R"({"enabled":false,"totp":false,"recovery_codes_left":0,"passkeys":[]})");
  EXPECT_EQ(Call("POST", "/api/v1/me/second-factor/totp/confirm", {{"code", "123456"}}).status, 404);

  HttpResult started = Call("POST", "/api/v1/me/second-factor/totp");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.Header("cache-control"), "no-store");
  const auto o = started.JSON().as_object();
  const std::string secret(o.at("secret").as_string());
  EXPECT_EQ(secret.size(), 32u);  // 20 bytes in base32
  EXPECT_EQ(std::string(o.at("otpauth_uri").as_string()),
            "otpauth://totp/front.test:ada%40example.test?secret=" + secret +
                "&issuer=front.test&algorithm=SHA1&digits=6&period=30");
  EXPECT_TRUE(o.at("qr_code").as_string().starts_with("data:image/svg+xml;base64,"));

  HttpResult wrong = Call("POST", "/api/v1/me/second-factor/totp/confirm", {{"code", "12345"}});
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(Call("POST", "/api/v1/me/second-factor/totp/confirm", {}).status, 400);
  HttpResult confirmed = Call("POST", "/api/v1/me/second-factor/totp/confirm", {{"code", OathtoolNow(secret)}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.JSON().at("recovery_codes").as_array().size(), 10u);
  EXPECT_EQ(Call("GET", "/api/v1/me/second-factor").body,
            R"({"enabled":true,"totp":true,"recovery_codes_left":10,"passkeys":[]})");
  EXPECT_EQ(Call("POST", "/api/v1/me/second-factor/totp").status, 409);

  HttpResult regenerated = Call("POST", "/api/v1/me/second-factor/recovery-codes");
  ASSERT_EQ(regenerated.status, 200);
  EXPECT_EQ(regenerated.JSON().at("recovery_codes").as_array().size(), 10u);

  EXPECT_EQ(Call("DELETE", "/api/v1/me/second-factor/totp").status, 204);
  EXPECT_EQ(Call("DELETE", "/api/v1/me/second-factor/totp").status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/me/second-factor").JSON().at("enabled"), false);
}

TEST_F(SecondFactorAPITest, Passkeys) {
  SoftAuthenticator authenticator(services::webauthn::kES256);
  HttpResult options = Call("POST", "/api/v1/me/passkeys/options");
  ASSERT_EQ(options.status, 200) << options.body;
  const auto o = options.JSON().as_object();
  EXPECT_EQ(o.at("rp").at("id"), "front.test");
  EXPECT_EQ(o.at("user").at("name"), "ada@example.test");
  Ceremony c{std::string(o.at("challenge").as_string()), "http://front.test", "front.test"};
  services::PasskeyAttestation att = authenticator.Register(c);
  boost::json::object body{{"name", "Laptop"},
                           {"client_data_json", Base64URLEncode(att.ClientDataJSON)},
                           {"attestation_object", Base64URLEncode(att.AttestationObject)}};
  EXPECT_EQ(Call("POST", "/api/v1/me/passkeys", {{"name", "Laptop"}, {"client_data_json", "%%"}}).status, 400);
  HttpResult registered = Call("POST", "/api/v1/me/passkeys", body);
  ASSERT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(registered.JSON().at("name"), "Laptop");
  EXPECT_EQ(registered.JSON().at("recovery_codes").as_array().size(), 10u);
  // The challenge is spent.
  EXPECT_EQ(Call("POST", "/api/v1/me/passkeys", body).status, 400);

  HttpResult list = Call("GET", "/api/v1/me/passkeys");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.JSON().as_array().size(), 1u);
  const std::string id(list.JSON().as_array()[0].at("id").as_string());
  EXPECT_EQ(list.body.find("public_key"), std::string::npos);
  EXPECT_EQ(Call("DELETE", "/api/v1/me/passkeys/not-a-uuid").status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/me/passkeys/" + id).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/v1/me/passkeys/" + id).status, 404);
}

TEST_F(SecondFactorAPITest, ThirdPartyTokensReachNothing) {
  TestClient third = app_.CreateClient("third", "third secret", false);
  ASSERT_FALSE(app_.oauth_repo().RecordUserConsent(user_.ID, third.record.ID,
                                                   models::ScopeList{{"profile:read", "profile:edit"}}));
  const std::string token =
      Text(IssuePair(app_, third, "ada@example.test", "correct horse", "profile:read profile:edit"), "access_token");
  ASSERT_FALSE(token.empty());
  for (auto [method, path] :
       std::initializer_list<std::pair<const char*, const char*>>{{"GET", "/api/v1/me/second-factor"},
                                                                  {"POST", "/api/v1/me/second-factor/totp"},
                                                                  {"DELETE", "/api/v1/me/second-factor/totp"},
                                                                  {"POST", "/api/v1/me/second-factor/recovery-codes"},
                                                                  {"GET", "/api/v1/me/passkeys"},
                                                                  {"POST", "/api/v1/me/passkeys/options"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Call(method, path, {}, token).status, 403);
  }
  EXPECT_EQ(Call("GET", "/api/v1/me/second-factor").status, 200);
}

}  // namespace
}  // namespace latchkey::testing
