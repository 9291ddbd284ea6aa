// Single sign-on over HTTP: the sign-in session cookie a password sign-in
// sets, authorizations that go on without the password, the page's
// "Continue as" and "Not you?", the Origin rule of the session routes, and
// what prompt, max_age, id_token_hint, login_hint and ui_locales change.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "handlers/oauth_httptest_support.h"
#include "support/app.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;
using namespace std::chrono_literals;

// The origin the session routes accept, and the one Post sends unless told otherwise. Scheme, host
// and port all count: the same host with port 8080 is refused below.
constexpr const char* kFront = "http://front.test";
constexpr const char* kScope = "openid profile email";
constexpr const char* kPassword = "correct horse";

AppOptions Provider() {
  AppOptions o = ManySignIns();
  o.issuer_url = "https://id.latchkey.test";
  return o;
}

// The clients of these tests are registered at https://<id>.test/cb.
std::string RedirectOf(const TestClient& client) { return "https://" + client.record.ClientID + ".test/cb"; }

// Two clients and two accounts on one app. No cookie jar stands in for the browser: a test holds
// the cookie as a string and passes it to each request, so it can also leave it out, send an ended
// one or switch between two users.
class SingleSignOnTest : public ::testing::Test {
 protected:
  // Both clients are created with false and need the user's approval before their first code. The
  // tests rely on this to tell a session with consent from one without.
  SingleSignOnTest()
      : app_(Provider()),
        first_(app_.CreateClient("first", "first secret", false, {"https://first.test/cb"},
                                 {"openid", "profile", "email"})),
        second_(app_.CreateClient("second", "second secret", false, {"https://second.test/cb"},
                                  {"openid", "profile", "email"})),
        ada_(app_.CreateUser("ada@example.test", kPassword)),
        bob_(app_.CreateUser("bob@example.test", kPassword)) {}

  // One authorization request with what a later code exchange must repeat. Session() is set when
  // the user was sent to the page and Code() when the request went straight back to the client;
  // the other is empty, and the tests tell the outcomes apart by that.
  struct Authorized {
    HttpResult answer;
    Pkce pkce;
    std::string redirect_uri;
    std::string Location() const { return answer.Header("location").value_or(""); }
    std::string Session() const { return QueryValue(Location(), "session"); }
    std::string Code() const { return QueryValue(Location(), "code"); }
  };

  // GET /oauth/authorize for client with the browser's cookie (none when
  // empty) and extra parameters.
  Authorized Authorize(const TestClient& client, const std::string& cookie, Fields extra = {}) {
    Authorized a;
    a.pkce = NewPkce();
    a.redirect_uri = RedirectOf(client);
    Fields params{{"client_id", client.record.ClientID},
                  {"redirect_uri", a.redirect_uri},
                  {"code_challenge", a.pkce.challenge},
                  {"scope", kScope},
                  {"state", "st"}};
    // Added after the fixed parameters and not merged with them: an extra field named like a fixed
    // one would be sent twice.
    for (auto& field : extra) params.push_back(std::move(field));
    Headers headers;
    // Another cookie goes first, so the server has to find its own among several.
    if (!cookie.empty()) headers.emplace_back("Cookie", "other=1; latchkey_signin=" + cookie);
    a.answer = app_.Request("GET", AuthorizeTarget(params), "", headers);
    // Holds for each outcome the tests provoke here: the page, a code and an error sent back to
    // the client are all redirects.
    EXPECT_EQ(a.answer.status, 302) << a.answer.body;
    return a;
  }

  // Sends an Origin header on each call, as the session routes check it, and a Cookie header only
  // when there is a value.
  HttpResult Post(const std::string& path, const boost::json::object& body, const std::string& cookie = "",
                  const std::string& origin = kFront) {
    Headers headers{{"Origin", origin}};
    if (!cookie.empty()) headers.emplace_back("Cookie", "latchkey_signin=" + cookie);
    return PostJSON(app_, path, body, headers);
  }

  HttpResult Page(const std::string& session, const std::string& cookie) {
    Headers headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", "latchkey_signin=" + cookie);
    return app_.Request("GET", "/oauth/session/" + session, "", headers);
  }

  // Approves a sign-in answer that waits for approval; the address back.
  std::string Approve(const std::string& session, const HttpResult& signedIn) {
    // An empty token means that the answer wasn't waiting for approval, for example because it was
    // refused or consent already stood. The helper records the failure and goes on.
    const std::string approval = ApprovalToken(signedIn);
    EXPECT_FALSE(approval.empty()) << signedIn.status << " " << signedIn.body;
    return RedirectURL(
        Post("/oauth/session/approve", {{"session", session}, {"allow", true}, {"approval_token", approval}}));
  }

  // A password sign-in to the first client with its consent given: the
  // cookie it sets.
  std::string SignInToFirst(const std::string& email = "ada@example.test", const std::string& cookie = "") {
    // Needs a request that ends on the page. With the cookie of a user whose consent to this
    // client stands, the answer would be a code and Session() would be empty.
    Authorized a = Authorize(first_, cookie);
    HttpResult r =
        Post("/oauth/session/login", {{"session", a.Session()}, {"email", email}, {"password", kPassword}}, cookie);
    EXPECT_EQ(r.status, 200) << r.body;
    // Expects that consent was still missing, so call this once per account in a test. A second
    // call for the same account would get the redirect straight from the login, with no approval
    // token.
    EXPECT_FALSE(Approve(a.Session(), r).empty());
    // The cookie comes from the login answer, not from the approval that follows it.
    return SigninCookieValue(r);
  }

  // The claims of the ID token the code is exchanged for and, with
  // refreshed, those of the first refresh's.
  boost::json::object IDTokenClaims(const Authorized& a, const std::string& redirect, const TestClient& client,
                                    boost::json::object* refreshed = nullptr) {
    // The code is read from the redirect argument, not from a: when the user passed through the
    // page, it arrives in the approval's or the login's answer, while a.Location() still points at
    // the page.
    IssuedCode code{QueryValue(redirect, "code"), a.redirect_uri, a.pkce};
    HttpResult r = Exchange(app_, code, client.record.ClientID, client.secret);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    // Spends the refresh token only when the caller wants the second set of claims. If the refresh
    // fails, *refreshed is left as it was.
    if (refreshed != nullptr) {
      HttpResult again =
          Refresh(app_, Text(r.JSON().as_object(), "refresh_token"), client.record.ClientID, client.secret);
      EXPECT_EQ(again.status, 200) << again.body;
      if (again.status == 200) *refreshed = JWTClaims(Text(again.JSON().as_object(), "id_token"));
    }
    return JWTClaims(Text(r.JSON().as_object(), "id_token"));
  }

  TestApp app_;
  TestClient first_;
  TestClient second_;
  models::User ada_;
  models::User bob_;
};

TEST_F(SingleSignOnTest, APasswordSignInSetsTheCookieAndEverySignInANewOne) {
  Authorized a = Authorize(first_, "");
  HttpResult r =
      Post("/oauth/session/login", {{"session", a.Session()}, {"email", "ada@example.test"}, {"password", kPassword}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string cookie = SigninCookieValue(r);
  ASSERT_EQ(cookie.size(), 43U);
  // The whole header is compared, so a change to an attribute or to their order fails here.
  // Max-Age is seven days: 7 * 24 * 3600 = 604800 seconds.
  EXPECT_EQ(r.Header("set-cookie").value_or(""),
            "latchkey_signin=" + cookie + "; Path=/; HttpOnly; SameSite=Lax; Secure; Max-Age=604800");
  // The session is looked up by the SHA-256 of the cookie value: the table holds the hash, so the
  // row alone doesn't give the cookie back.
  EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM signin_sessions WHERE token_hash = '" +
                                   services::sha256Hex(cookie) + "'"),
            "1");

  // Signing in again with the cookie ends that session and starts another.
  const std::string next = SignInToFirst("ada@example.test", cookie);
  ASSERT_EQ(next.size(), 43U);
  EXPECT_NE(next, cookie);
  EXPECT_EQ(Authorize(first_, cookie).Session().empty(), false);  // the old cookie asks for the password
  // The new cookie leads straight to a code because SignInToFirst also gave consent. The first
  // sign-in of this test was left unapproved, which is what let the helper reach the page with the
  // old cookie.
  EXPECT_FALSE(Authorize(first_, next).Code().empty());
}

TEST_F(SingleSignOnTest, ASecondApplicationNeedsNoPasswordAndItsFamilyCarriesTheSessionsSid) {
  const std::string cookie = SignInToFirst();

  // The first application again: consent stands, straight back with a code.
  Authorized again = Authorize(first_, cookie, {{"nonce", "n1"}});
  ASSERT_TRUE(again.Location().starts_with("https://first.test/cb?")) << again.Location();
  EXPECT_EQ(QueryValue(again.Location(), "state"), "st");
  boost::json::object refreshedClaims;
  boost::json::object firstClaims = IDTokenClaims(again, again.Location(), first_, &refreshedClaims);

  // The second asks for consent on a page that knows who is signed in.
  Authorized second = Authorize(second_, cookie);
  // The session is known but this client has no consent yet, so the request stops at the page.
  ASSERT_FALSE(second.Session().empty()) << second.Location();
  HttpResult page = Page(second.Session(), cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(boost::json::serialize(page.JSON().at("signed_in")),
            R"({"email":"ada@example.test","name":"Test User","account_chosen":true})");
  // Takes the place of the password: the answer carries an approval token like that of a login,
  // and Approve finishes it the same way.
  HttpResult continued = Post("/oauth/session/continue", {{"session", second.Session()}}, cookie);
  const std::string redirect = Approve(second.Session(), continued);
  ASSERT_TRUE(redirect.starts_with("https://second.test/cb?")) << redirect;
  boost::json::object secondClaims = IDTokenClaims(second, redirect, second_);

  ASSERT_TRUE(firstClaims.contains("sid"));
  // The sid follows the browser's sign-in session, not the client or the token, so both clients
  // and the refreshed ID token show the same one.
  EXPECT_EQ(firstClaims.at("sid"), secondClaims.at("sid"));
  EXPECT_EQ(refreshedClaims.at("sid"), firstClaims.at("sid"));
  // Continuing is not a new authentication, so the second client sees the time of the original
  // password.
  EXPECT_EQ(firstClaims.at("auth_time"), secondClaims.at("auth_time"));
  EXPECT_EQ(firstClaims.at("nonce"), "n1");
  EXPECT_EQ(secondClaims.at("sub").as_string(), ToString(ada_.ID));
  // The WHERE clause fixes sid to one value, so the count is 1 if a grant carries the session's ID
  // and 0 if none does. The inner SELECT has no filter and relies on this test having made a
  // single session.
  EXPECT_EQ(app_.database().Scalar("SELECT count(DISTINCT sid) FROM openid_grants WHERE sid = (SELECT id FROM "
                                   "signin_sessions)"),
            "1");
}

TEST_F(SingleSignOnTest, WithoutACookieThePageIsTodaysAndContinueIsRefused) {
  // The returned cookie is dropped on purpose: a session exists on the server, but the requests
  // below don't present it.
  SignInToFirst();
  Authorized a = Authorize(second_, "");
  HttpResult page = Page(a.Session(), "");
  ASSERT_EQ(page.status, 200);
  EXPECT_FALSE(page.JSON().as_object().contains("signed_in"));
  ExpectOAuthError(Post("/oauth/session/continue", {{"session", a.Session()}}), 403, AccessDeniedBody());
}

TEST_F(SingleSignOnTest, NotYouEndsTheSessionAndTheApprovalTokenItGot) {
  const std::string cookie = SignInToFirst();
  Authorized a = Authorize(second_, cookie);
  HttpResult continued = Post("/oauth/session/continue", {{"session", a.Session()}}, cookie);
  const std::string approval = ApprovalToken(continued);
  ASSERT_FALSE(approval.empty()) << continued.body;

  HttpResult out = Post("/oauth/session/signout", {{"session", a.Session()}}, cookie);
  ASSERT_EQ(out.status, 200) << out.body;
  // The browser drops the cookie on Max-Age=0, provided that name and path match those it was set
  // with.
  EXPECT_EQ(out.Header("set-cookie").value_or(""),
            "latchkey_signin=; Path=/; HttpOnly; SameSite=Lax; Secure; Max-Age=0");
  // The approval token was issued before the sign-out and never used, so the refusal comes from
  // the session's end, not from a second use.
  ExpectOAuthError(
      Post("/oauth/session/approve", {{"session", a.Session()}, {"allow", true}, {"approval_token", approval}}), 400,
      InvalidGrantBody());
  // The old cookie is still sent, which shows that the session ended on the server and not just in
  // the browser.
  EXPECT_FALSE(Page(a.Session(), cookie).JSON().as_object().contains("signed_in"));

  // Another account signs in on the same request.
  HttpResult bob =
      Post("/oauth/session/login", {{"session", a.Session()}, {"email", "bob@example.test"}, {"password", kPassword}});
  // The authorization request outlived the sign-out. Bob gets an approval token because he hasn't
  // consented to this client.
  EXPECT_FALSE(ApprovalToken(bob).empty()) << bob.body;
}

TEST_F(SingleSignOnTest, SessionRoutesRefuseAnotherOrigin) {
  const std::string cookie = SignInToFirst();
  Authorized a = Authorize(second_, cookie);
  // One body serves the five routes, with the fields of several of them together. Five paths times
  // three origins make 15 refusals, each with the same 403.
  for (const char* path : {"/oauth/session/login", "/oauth/session/attach", "/oauth/session/approve",
                           "/oauth/session/continue", "/oauth/session/signout"}) {
    SCOPED_TRACE(path);
    // "null" is what browsers send for an opaque origin, such as a sandboxed frame. It has to be
    // refused like a foreign site, not treated as a missing header.
    for (const char* origin : {"https://evil.test", "null", "http://front.test:8080"}) {
      ExpectOAuthError(
          Post(path,
               {{"session", a.Session()}, {"email", "ada@example.test"}, {"password", kPassword}, {"allow", true}},
               cookie, origin),
          403, AccessDeniedBody());
    }
  }
  // Nothing happened: the page still goes on as Ada.
  EXPECT_TRUE(Page(a.Session(), cookie).JSON().as_object().contains("signed_in"));
}

TEST_F(SingleSignOnTest, PromptNoneNeverShowsAPage) {
  struct Case {
    const char* name;
    bool signedIn;
    const TestClient* client;
    Fields extra;
    std::string error;  // empty: a code
  };
  const std::string cookie = SignInToFirst();
  // The cookie belongs to Ada, who has consented to first_ only, so second_ stands for the missing
  // consent. A max_age of 0 has passed at once and needs no sleep, while -1 is refused as a value
  // before any age is compared.
  const Case cases[] = {
      {"no session", false, &first_, {{"prompt", "none"}}, "login_required"},
      {"session and consent", true, &first_, {{"prompt", "none"}}, ""},
      {"session without consent", true, &second_, {{"prompt", "none"}}, "consent_required"},
      {"max_age passed", true, &first_, {{"prompt", "none"}, {"max_age", "0"}}, "login_required"},
      {"max_age not passed", true, &first_, {{"prompt", "none"}, {"max_age", "10000"}}, ""},
      {"none with login", true, &first_, {{"prompt", "none login"}}, "invalid_request"},
      {"max_age not a number", true, &first_, {{"prompt", "none"}, {"max_age", "-1"}}, "invalid_request"},
      {"id_token_hint not ours", true, &first_, {{"prompt", "none"}, {"id_token_hint", "a.b.c"}}, "invalid_request"},
      {"mfa asked of a password sign-in", true, &first_, {{"prompt", "none"}, {"acr_values", "mfa"}}, "login_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Authorized a = Authorize(*c.client, c.signedIn ? cookie : "", c.extra);
    const std::string location = a.Location();
    // Errors too go back to the client's redirect URI, with the state, and not to the page.
    ASSERT_TRUE(location.starts_with(RedirectOf(*c.client) + "?")) << location;
    EXPECT_EQ(QueryValue(location, "state"), "st");
    EXPECT_EQ(QueryValue(location, "error"), c.error);
    // Either a code or an error comes back, never both and never neither.
    EXPECT_EQ(QueryValue(location, "code").empty(), !c.error.empty());
  }
}

TEST_F(SingleSignOnTest, PromptLoginAndMaxAgeAskForThePasswordAgain) {
  // Not const: each round signs in again, which ends the old session, so the next round must carry
  // the new cookie.
  std::string cookie = SignInToFirst();
  for (const Fields& extra : {Fields{{"prompt", "login"}}, Fields{{"max_age", "1"}}}) {
    SCOPED_TRACE(extra.front().first);
    std::this_thread::sleep_for(1100ms);  // more than max_age since the last sign-in
    Authorized a = Authorize(first_, cookie, extra);
    ASSERT_FALSE(a.Session().empty()) << a.Location();
    EXPECT_FALSE(Page(a.Session(), cookie).JSON().as_object().contains("signed_in"));
    // Hiding the account on the page is not enough; the route itself must refuse, or a direct call
    // would get round the demand for a password.
    ExpectOAuthError(Post("/oauth/session/continue", {{"session", a.Session()}}, cookie), 403, AccessDeniedBody());
    HttpResult r = Post("/oauth/session/login",
                        {{"session", a.Session()}, {"email", "ada@example.test"}, {"password", kPassword}}, cookie);
    // Consent from SignInToFirst still stands, so the login answers with the redirect and no
    // approval is needed.
    const std::string redirect = RedirectURL(r);
    ASSERT_FALSE(redirect.empty()) << r.body;
    cookie = SigninCookieValue(r);  // the sign-in replaced the session
    // The one second of slack covers a tick between sign-in and check: a sign-in at 100.9 is
    // stamped 100, and a check at 101.1 compares it with 101 - 1 = 100.
    EXPECT_GE(
        IDTokenClaims(a, redirect, first_).at("auth_time").as_int64(),
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
            1);
  }
  // A generous max_age takes the session as it is.
  EXPECT_FALSE(Authorize(first_, cookie, {{"max_age", "10000"}}).Code().empty());
}

TEST_F(SingleSignOnTest, PromptConsentShowsConsentThatStands) {
  const std::string cookie = SignInToFirst();
  // The same request without prompt would return a code at once, as this cookie's user has already
  // consented.
  Authorized a = Authorize(first_, cookie, {{"prompt", "consent"}});
  ASSERT_FALSE(a.Session().empty()) << a.Location();
  HttpResult continued = Post("/oauth/session/continue", {{"session", a.Session()}}, cookie);
  EXPECT_FALSE(Approve(a.Session(), continued).empty());
}

TEST_F(SingleSignOnTest, AnIDTokenHintMustNameTheSignedInUser) {
  const std::string cookie = SignInToFirst();
  Authorized ada = Authorize(first_, cookie);
  boost::json::object claims;
  IssuedCode code{ada.Code(), ada.redirect_uri, ada.pkce};
  // Exchanged by hand because the hint is the raw ID token, whereas IDTokenClaims returns only its
  // decoded claims.
  HttpResult tokens = Exchange(app_, code, "first", "first secret");
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  const std::string adaHint = Text(tokens.JSON().as_object(), "id_token");

  // Signs Bob in without Ada's cookie, so her session isn't replaced and both cookies work side by
  // side below.
  const std::string bobCookie = SignInToFirst("bob@example.test");
  EXPECT_FALSE(Authorize(first_, cookie, {{"prompt", "none"}, {"id_token_hint", adaHint}}).Code().empty());
  EXPECT_EQ(
      QueryValue(Authorize(first_, bobCookie, {{"prompt", "none"}, {"id_token_hint", adaHint}}).Location(), "error"),
      "login_required");
  // Without prompt=none: the page asks for a password instead.
  Authorized asked = Authorize(first_, bobCookie, {{"id_token_hint", adaHint}});
  ASSERT_FALSE(asked.Session().empty());
  EXPECT_FALSE(Page(asked.Session(), bobCookie).JSON().as_object().contains("signed_in"));
}

TEST_F(SingleSignOnTest, LoginHintAndUILocalesReachThePage) {
  Authorized a = Authorize(first_, "", {{"login_hint", "ada@example.test"}, {"ui_locales", "fr-CA en"}});
  HttpResult page = Page(a.Session(), "");
  ASSERT_EQ(page.status, 200);
  // The page gets both values as the client sent them; no cookie is involved, so they don't depend
  // on a sign-in session.
  EXPECT_EQ(page.JSON().at("login_hint"), "ada@example.test");
  EXPECT_EQ(page.JSON().at("ui_locales"), "fr-CA en");
}

TEST_F(SingleSignOnTest, ARequestWithoutOpenIDUsesTheSessionToo) {
  // Created with true, unlike the fixture's clients, and with no openid scope. Ada never approved
  // it, yet her session alone brings a code.
  TestClient plain = app_.CreateClient("plain", "plain secret", true, {"https://plain.test/cb"}, {"profile:read"});
  const std::string cookie = SignInToFirst();
  Pkce pkce = NewPkce();
  // Built by hand because the fixture's Authorize sends a fixed scope that contains openid.
  HttpResult r = app_.Request("GET",
                              AuthorizeTarget({{"client_id", "plain"},
                                               {"redirect_uri", "https://plain.test/cb"},
                                               {"code_challenge", pkce.challenge},
                                               {"scope", "profile:read"}}),
                              "", {{"Cookie", "latchkey_signin=" + cookie}});
  ASSERT_EQ(r.status, 302);
  EXPECT_TRUE(r.Header("location").value_or("").starts_with("https://plain.test/cb?code="))
      << r.Header("location").value_or("");
}

}  // namespace
}  // namespace latchkey::testing
