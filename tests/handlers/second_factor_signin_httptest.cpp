// Signing in with a second factor over HTTP: after the right password an
// account with a factor gets a second step instead of the approval; codes
// (from oathtool), recovery codes and passkeys end it; passkeys also sign in
// alone; the policy and acr_values=mfa lead an account without a factor to
// enrol one. What the relying party learns is the ID token's amr.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "handlers/oauth_httptest_support.h"
#include "services/totp.h"
#include "support/app.h"
#include "support/authenticator.h"
#include "util/base64url.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;

constexpr const char* kPassword = "correct horse";

// Runs the command through a shell and keeps the first six characters of its first output line,
// which drops the newline. A failed popen and a command that prints nothing, such as a missing
// oathtool, both give an empty string, so the trouble shows up later as a refused code.
std::string Oathtool(const std::string& base32, long long unixSeconds) {
  FILE* out = popen(("oathtool --totp -b -N @" + std::to_string(unixSeconds) + " " + base32).c_str(), "r");
  if (out == nullptr) return "";
  char line[64] = {};
  std::string code = fgets(line, sizeof line, out) != nullptr ? std::string(line, 6) : "";
  pclose(out);
  return code;
}

long long UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

AppOptions Provider(config::SecondFactorPolicy policy = config::SecondFactorPolicy::kOff) {
  AppOptions o = ManySignIns();
  o.issuer_url = "https://id.latchkey.test";
  o.second_factor_policy = policy;
  return o;
}

// Copies the amr values in the order of the claim, and the tests compare whole vectors, so order
// counts. A missing claim gives an empty vector, which makes a comparison fail instead of
// throwing.
std::vector<std::string> Amr(const boost::json::object& claims) {
  std::vector<std::string> out;
  if (const auto* amr = claims.if_contains("amr")) {
    for (const auto& v : amr->as_array()) out.emplace_back(v.as_string());
  }
  return out;
}

class SecondFactorSignInTest : public ::testing::Test {
 protected:
  // The options are a constructor argument because app_ is built from them in the initialiser
  // list; a SetUp override would come too late to change the policy. The default argument lets
  // TEST_F construct this fixture with no arguments.
  explicit SecondFactorSignInTest(AppOptions options = Provider())
      : app_(std::move(options)),
        client_(app_.CreateClient("rp", "rp secret", true, {"https://app.test/cb"}, {"openid", "profile:read"})),
        user_(app_.CreateUser("ada@example.test", kPassword)) {}

  // Enrols an authenticator app through the service: its base32 secret.
  std::string EnrolApp() {
    auto e = app_.second_factors().StartTOTP(user_);
    EXPECT_TRUE(e.has_value());
    // Confirms with the code of the previous 30-second step, since a code is accepted once: at
    // second 1000 (step 33) this uses the code of second 970 (step 32). The current code stays
    // unused, so a test can sign in right away.
    auto codes = app_.second_factors().ConfirmTOTP(user_.ID, Oathtool(e->Secret, UnixNow() - 30));
    EXPECT_TRUE(codes.has_value()) << ErrorText(codes.error());
    // Keeps the recovery codes for tests that spend one. After a failed confirmation the list is
    // empty, so recovery_[0] must not be read.
    recovery_ = codes ? *codes : std::vector<std::string>{};
    return e->Secret;
  }
  // Returns void because ASSERT macros need that. A failed assertion leaves only this helper, and
  // the calling test goes on without a passkey.
  void RegisterPasskey(SoftAuthenticator& authenticator) {
    auto options = app_.second_factors().PasskeyRegistrationOptions(user_);
    ASSERT_TRUE(options.has_value());
    Ceremony c{std::string(options->at("challenge").as_string()), "http://front.test", "front.test"};
    ASSERT_TRUE(app_.second_factors().RegisterPasskey(user_.ID, "key", authenticator.Register(c)));
  }

  // What one sign-in carries from request to request: the session names it, the PKCE pair is
  // needed when the code is exchanged, and the login answer holds either the redirect or the
  // second step's token.
  struct Started {
    std::string session;
    Pkce pkce;
    HttpResult answer;
  };
  // Opens an authorization, takes the session from the redirect's query and posts the password to
  // it. The login answer is kept unchecked, so the same helper serves wrong passwords, finished
  // sign-ins and sign-ins that wait for a second step.
  Started SignIn(const std::string& password = kPassword, const std::string& extra = "") {
    Started s;
    s.pkce = NewPkce();
    Fields params{{"client_id", "rp"},
                  {"redirect_uri", "https://app.test/cb"},
                  {"code_challenge", s.pkce.challenge},
                  {"scope", "openid profile:read"}};
    if (!extra.empty()) params.emplace_back("acr_values", extra);
    HttpResult r = app_.Request("GET", AuthorizeTarget(params));
    s.session = QueryValue(r.Header("location").value_or(""), "session");
    s.answer = Login(app_, s.session, "ada@example.test", password);
    return s;
  }
  // Gives an empty string for a status other than 200, a body that is no object or an answer
  // without second_factor, so it also serves to ask whether a second step was demanded.
  static std::string StepToken(const HttpResult& r) {
    if (r.status != 200) return "";
    const boost::json::value v = r.JSON();
    const auto* step = v.is_object() ? v.as_object().if_contains("second_factor") : nullptr;
    return step ? std::string(step->at("token").as_string()) : "";
  }
  // Adds the session and the token of the login answer to the body, overwriting fields of those
  // names; a test that wants a mismatched pair must build its own body. The token is read afresh
  // from s.answer, so one step can be tried repeatedly, and each try comes from the same forwarded
  // address.
  HttpResult Step(const Started& s, boost::json::object body,
                  const std::string& path = "/oauth/session/second-factor") {
    body["session"] = s.session;
    body["second_factor_token"] = StepToken(s.answer);
    return PostJSON(app_, path, body, {{"X-Forwarded-For", "10.200.0.1"}});
  }
  // The ID token's claims for a finished sign-in's redirect answer.
  boost::json::object Finish(const Started& s, const HttpResult& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    // The exchange needs the redirect URI and PKCE pair of the very request that began the
    // sign-in, which is why Started is passed along with the answer.
    IssuedCode code{QueryValue(RedirectURL(r), "code"), "https://app.test/cb", s.pkce};
    HttpResult pair = Exchange(app_, code, "rp", "rp secret");
    EXPECT_EQ(pair.status, 200) << pair.body;
    // The expectation above doesn't stop the helper, so it returns empty claims here before
    // reading tokens out of an error body.
    if (pair.status != 200) return {};
    access_ = std::string(pair.JSON().at("access_token").as_string());
    return JWTClaims(std::string(pair.JSON().at("id_token").as_string()));
  }
  static boost::json::object Assertion(const services::PasskeyAssertion& a) {
    boost::json::object o{{"credential_id", Base64URLEncode(a.CredentialID)},
                          {"client_data_json", Base64URLEncode(a.ClientDataJSON)},
                          {"authenticator_data", Base64URLEncode(a.AuthenticatorData)},
                          {"signature", Base64URLEncode(a.Signature)}};
    // The field is left out, not sent empty, when the authenticator gave no handle. After a
    // password the account is already known; a passkey used alone sends the handle.
    if (!a.UserHandle.empty()) o["user_handle"] = Base64URLEncode(a.UserHandle);
    return o;
  }

  // Must stay the first member: client_ and user_ are created through app_ and members are
  // initialised in the order they are declared.
  TestApp app_;
  TestClient client_;
  models::User user_;
  std::vector<std::string> recovery_;
  std::string access_;  // of the latest Finish
};

TEST_F(SecondFactorSignInTest, AccountWithoutFactorSignsInWithItsPassword) {
  Started s = SignIn();
  // The login answer already holds the redirect, so it goes to Finish directly, with no approval
  // in between.
  EXPECT_EQ(Amr(Finish(s, s.answer)), std::vector<std::string>{"pwd"});
}

TEST_F(SecondFactorSignInTest, CodeAfterThePassword) {
  const std::string secret = EnrolApp();
  // A wrong password is answered as for any account: nothing tells the
  // account has a factor.
  Started wrong = SignIn("wrong password");
  ExpectOAuthError(wrong.answer, 403, AccessDeniedBody());

  Started s = SignIn();
  ASSERT_EQ(s.answer.status, 200) << s.answer.body;
  EXPECT_EQ(s.answer.Header("cache-control"), "no-store");
  const auto step = s.answer.JSON().at("second_factor").as_object();
  EXPECT_EQ(boost::json::serialize(step.at("methods")), R"(["totp","recovery_code"])");
  EXPECT_EQ(step.at("enrol"), false);
  EXPECT_EQ(step.at("expires_in"), 300);
  EXPECT_EQ(s.answer.body.find("redirect_url"), std::string::npos);
  EXPECT_EQ(s.answer.body.find("approval_token"), std::string::npos);
  // Nothing is approved before the second step: the session has no user.
  EXPECT_EQ(Approve(app_, s.session, "", true).status, 400);

  ExpectOAuthError(Step(s, {{"code", "000000"}}), 403, AccessDeniedBody());
  // Two proofs in one body are a malformed request (400), not a wrong code (403).
  ExpectOAuthError(Step(s, {{"code", "123456"}, {"recovery_code", "x"}}), 400, InvalidRequestBody());
  // The token is the right one but the session is not: a step is bound to the session it was
  // issued for.
  boost::json::object other{
      {"session", "another session"}, {"second_factor_token", StepToken(s.answer)}, {"code", "123456"}};
  ExpectOAuthError(PostJSON(app_, "/oauth/session/second-factor", other), 400, InvalidGrantBody());

  // Computed once and kept, because the checks below replay this very code, first against the
  // finished step and then against a new one.
  const std::string code = Oathtool(secret, UnixNow());
  HttpResult done = Step(s, {{"code", code}});
  EXPECT_EQ(Amr(Finish(s, done)), (std::vector<std::string>{"pwd", "otp", "mfa"}));
  // The step is spent, and so is the code.
  ExpectOAuthError(Step(s, {{"code", code}}), 400, InvalidGrantBody());
  Started again = SignIn();
  // The step is fresh here, so the refusal concerns the code: 403 for a used code, against 400 for
  // a used step.
  ExpectOAuthError(Step(again, {{"code", code}}), 403, AccessDeniedBody());

  // The account shows that it has a factor to itself and to resource
  // servers.
  HttpResult me = app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(access_)});
  EXPECT_EQ(me.JSON().at("second_factor"), true) << me.body;
  HttpResult introspected =
      PostForm(app_, "/oauth/introspect", {{"token", access_}}, {TestApp::Basic("rp", "rp secret")});
  EXPECT_EQ(introspected.JSON().at("second_factor"), true) << introspected.body;
}

TEST_F(SecondFactorSignInTest, TheStepAllowsFewAttempts) {
  EnrolApp();
  Started s = SignIn();
  for (int i = 0; i < services::kSecondStepAttempts; ++i) {
    ExpectOAuthError(Step(s, {{"recovery_code", "aaaa-bbbb-cccc"}}), 403, AccessDeniedBody());
  }
  // The step is void now, even for a right code.
  ExpectOAuthError(Step(s, {{"recovery_code", recovery_[0]}}), 400, InvalidGrantBody());
  Started next = SignIn();
  HttpResult done = Step(next, {{"recovery_code", recovery_[0]}});
  ASSERT_EQ(done.status, 200) << done.body;
  // Enrolment gives ten recovery codes and this sign-in spends one, 10 - 1 = 9. The earlier try of
  // the same code on the void step did not use it up.
  EXPECT_EQ(done.JSON().at("recovery_codes_left"), 9);
  EXPECT_EQ(Amr(Finish(next, done)), (std::vector<std::string>{"pwd", "otp", "mfa"}));
}

TEST_F(SecondFactorSignInTest, WrongCodesCountTowardTheAccountsLimit) {
  EnrolApp();
  // Five failed passwords from other addresses, then wrong codes from one
  // more: the tenth failure of the account blocks it.
  for (int i = 0; i < 5; ++i) ExpectOAuthError(SignIn("wrong password").answer, 403, AccessDeniedBody());
  Started s = SignIn();
  for (int i = 0; i < 4; ++i) ExpectOAuthError(Step(s, {{"code", "000000"}}), 403, AccessDeniedBody());
  // Failures so far: 5 passwords + 4 codes = 9. The next wrong code is the tenth and still gets
  // 403; the one after it gets 429. The right passwords in between don't clear the count, or this
  // new step would start from zero.
  Started t = SignIn();
  ExpectOAuthError(Step(t, {{"code", "000000"}}), 403, AccessDeniedBody());
  HttpResult blocked = Step(t, {{"code", "000000"}});
  EXPECT_EQ(blocked.status, 429) << blocked.body;
  EXPECT_TRUE(blocked.Header("retry-after").has_value());
}

TEST_F(SecondFactorSignInTest, PasskeyAfterThePasswordAndAlone) {
  SoftAuthenticator authenticator(services::webauthn::kES256);
  RegisterPasskey(authenticator);

  Started s = SignIn();
  EXPECT_EQ(boost::json::serialize(s.answer.JSON().at("second_factor").at("methods")),
            R"(["recovery_code","passkey"])");
  // The empty body is filled in by Step. The answer holds the challenge that the assertion below
  // has to sign.
  HttpResult options = Step(s, {}, "/oauth/session/second-factor/passkey");
  ASSERT_EQ(options.status, 200) << options.body;
  EXPECT_EQ(options.JSON().at("allowCredentials").as_array().size(), 1u);
  Ceremony c{std::string(options.JSON().at("challenge").as_string()), "http://front.test", "front.test"};
  // User presence without verification is enough here, because the password came first.
  c.flags = services::webauthn::kFlagUserPresent;
  HttpResult done = Step(s, {{"passkey", Assertion(authenticator.Assert(c))}});
  EXPECT_EQ(Amr(Finish(s, done)), (std::vector<std::string>{"pwd", "hwk", "mfa"}));

  // Alone: no e-mail, no password; the passkey must verify its user.
  Started alone;
  alone.pkce = NewPkce();
  alone.session = Authorize(app_, "rp", "https://app.test/cb", "openid", "", alone.pkce);
  HttpResult o = PostJSON(app_, "/oauth/session/passkey/options", {{"session", alone.session}});
  ASSERT_EQ(o.status, 200) << o.body;
  EXPECT_EQ(o.JSON().at("userVerification"), "required");
  // No account is named yet, so the server can't list credentials; the user handle in the
  // assertion has to name the account.
  EXPECT_TRUE(o.JSON().at("allowCredentials").as_array().empty());
  Ceremony unverified{std::string(o.JSON().at("challenge").as_string()), "http://front.test", "front.test"};
  unverified.flags = services::webauthn::kFlagUserPresent;
  boost::json::object body = Assertion(authenticator.Assert(unverified));
  body["session"] = alone.session;
  ExpectOAuthError(PostJSON(app_, "/oauth/session/passkey", body), 403, AccessDeniedBody());

  o = PostJSON(app_, "/oauth/session/passkey/options", {{"session", alone.session}});
  Ceremony verified{std::string(o.JSON().at("challenge").as_string()), "http://front.test", "front.test"};
  // The handle is the 16 raw bytes of the user's ID. The flags keep their default, unlike in the
  // attempt above, and the "user" in the amr shows that the user was verified.
  verified.user_handle = std::string(reinterpret_cast<const char*>(user_.ID.data), 16);
  body = Assertion(authenticator.Assert(verified));
  body["session"] = alone.session;
  HttpResult signedIn = PostJSON(app_, "/oauth/session/passkey", body);
  EXPECT_EQ(Amr(Finish(alone, signedIn)), (std::vector<std::string>{"hwk", "user"}));
}

class RequiredSecondFactorTest : public SecondFactorSignInTest {
 protected:
  // Hands the policy to the base constructor, so the app is already built with it when the user
  // signs in.
  RequiredSecondFactorTest() : SecondFactorSignInTest(Provider(config::SecondFactorPolicy::kAll)) {}
};

TEST_F(RequiredSecondFactorTest, AnAccountWithoutFactorEnrolsOneAfterItsPassword) {
  Started s = SignIn();
  ASSERT_EQ(s.answer.status, 200) << s.answer.body;
  const auto step = s.answer.JSON().at("second_factor").as_object();
  EXPECT_EQ(step.at("enrol"), true);
  EXPECT_EQ(boost::json::serialize(step.at("methods")), R"(["totp"])");
  HttpResult enrolment = Step(s, {}, "/oauth/session/second-factor/totp");
  ASSERT_EQ(enrolment.status, 200) << enrolment.body;
  const std::string secret(enrolment.JSON().at("secret").as_string());
  // A wrong code leaves the enrolment open: the same step and secret accept the right code next.
  ExpectOAuthError(Step(s, {{"code", "000000"}}), 403, AccessDeniedBody());
  // One code does two things: it confirms the new factor and ends the sign-in. That is why this
  // answer carries both the recovery codes and the redirect.
  HttpResult done = Step(s, {{"code", Oathtool(secret, UnixNow())}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.JSON().at("recovery_codes").as_array().size(), 10u);
  EXPECT_EQ(Amr(Finish(s, done)), (std::vector<std::string>{"pwd", "otp", "mfa"}));
  // From now on the account has its factor.
  EXPECT_EQ(StepToken(SignIn().answer).empty(), false);
}

TEST_F(SecondFactorSignInTest, ClientAskingForMFA) {
  // Without a factor the account enrols one first; with one, it is asked.
  Started s = SignIn(kPassword, "mfa");
  ASSERT_EQ(s.answer.status, 200);
  EXPECT_EQ(s.answer.JSON().at("second_factor").at("enrol"), true);
  EnrolApp();
  Started t = SignIn(kPassword, "mfa");
  EXPECT_EQ(t.answer.JSON().at("second_factor").at("enrol"), false);
  // Other acr values ask for nothing more.
  app_.database().Exec("DELETE FROM totp_factors");
  Started u = SignIn(kPassword, "urn:example:silver");
  EXPECT_FALSE(RedirectURL(u.answer).empty()) << u.answer.body;
}

}  // namespace
}  // namespace latchkey::testing
