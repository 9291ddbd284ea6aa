// Signing out at a client's request over HTTP: the end-session endpoint with
// and without an ID token hint, the front-end's confirmation, what ends (the
// browser's sign-in session and its token families, not those granted
// offline_access), the back-channel notice each client with an address gets
// by the outbox, and the requests that are refused and sent nowhere.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include <boost/json.hpp>

#include "handlers/oauth_httptest_support.h"
#include "jose/jws.h"
#include "support/app.h"
#include "support/sockets.h"
#include "util/base64url.h"
#include "util/form_encoding.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;

constexpr const char* kFront = "http://front.test";
constexpr const char* kIssuer = "https://id.latchkey.test";
constexpr const char* kPassword = "correct horse";

AppOptions Provider() {
  AppOptions o = ManySignIns();
  o.issuer_url = kIssuer;
  return o;
}

class LogoutTest : public ::testing::Test {
 protected:
  LogoutTest()
      : app_(Provider()),
        // Trusted: no consent page between the sign-in and the code.
        rp_(app_.CreateClient("rp", "rp secret", true, {"https://rp.test/cb"},
                              {"openid", "profile", "offline_access"})),
        other_(app_.CreateClient("other", "other secret", true, {"https://other.test/cb"}, {"openid"})),
        ada_(app_.CreateUser("ada@example.test", kPassword)),
        bob_(app_.CreateUser("bob@example.test", kPassword)) {
    app_.database().Exec(
        R"(UPDATE oauth_clients SET post_logout_redirect_uris = '["https://rp.test/bye"]' WHERE client_id = 'rp')");
  }

  Headers WithCookie(const std::string& cookie) const {
    Headers h{{"Origin", kFront}};
    if (!cookie.empty()) h.emplace_back("Cookie", "latchkey_signin=" + cookie);
    return h;
  }

  struct SignedIn {
    std::string cookie;
    boost::json::object tokens;
  };

  // Authorizes client in the browser of cookie (a password sign-in when it
  // has none) and exchanges the code.
  SignedIn SignIn(const TestClient& client, const std::string& scope, const std::string& cookie = "",
                  const std::string& email = "ada@example.test") {
    SignedIn out{cookie, {}};
    Pkce pkce = NewPkce();
    const std::string redirect = "https://" + client.record.ClientID + ".test/cb";
    HttpResult authorized = app_.Request("GET",
                                         AuthorizeTarget({{"client_id", client.record.ClientID},
                                                          {"redirect_uri", redirect},
                                                          {"code_challenge", pkce.challenge},
                                                          {"scope", scope}}),
                                         "", WithCookie(cookie));
    EXPECT_EQ(authorized.status, 302) << authorized.body;
    std::string location = authorized.Header("location").value_or("");
    if (!location.starts_with(redirect)) {
      HttpResult login =
          PostJSON(app_, "/oauth/session/login",
                   {{"session", QueryValue(location, "session")}, {"email", email}, {"password", kPassword}},
                   WithCookie(cookie));
      EXPECT_EQ(login.status, 200) << login.body;
      out.cookie = SigninCookieValue(login);
      location = RedirectURL(login);
    }
    HttpResult exchanged =
        Exchange(app_, {QueryValue(location, "code"), redirect, pkce}, client.record.ClientID, client.secret);
    EXPECT_EQ(exchanged.status, 200) << exchanged.body;
    out.tokens = exchanged.JSON().as_object();
    return out;
  }

  // Whether the family of tokens lives: its access token is still good (it
  // ends with the family's refresh tokens).
  bool Works(const boost::json::object& tokens) {
    return app_.Request("GET", "/oauth/userinfo", "", {TestApp::Bearer(Text(tokens, "access_token"))}).status == 200;
  }

  HttpResult Logout(const Fields& params, const std::string& cookie, const std::string& method = "GET") {
    if (method == "POST") return PostForm(app_, "/oauth/logout", params, WithCookie(cookie));
    return app_.Request("GET", "/oauth/logout?" + EncodeForm(params), "", WithCookie(cookie));
  }

  std::string Scalar(const std::string& sql) { return app_.database().Scalar(sql); }

  TestApp app_;
  TestClient rp_;
  TestClient other_;
  models::User ada_;
  models::User bob_;
};

TEST_F(LogoutTest, AHintOfTheSignedInUserEndsTheSignInAndItsFamiliesButOfflineAccess) {
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    SignedIn first = SignIn(rp_, "openid profile");
    ASSERT_FALSE(first.cookie.empty());
    SignedIn offline = SignIn(rp_, "openid offline_access", first.cookie);
    SignedIn elsewhere = SignIn(other_, "openid", first.cookie);
    const std::string sid(JWTClaims(Text(first.tokens, "id_token")).at("sid").as_string());

    HttpResult out = Logout({{"id_token_hint", Text(first.tokens, "id_token")},
                             {"post_logout_redirect_uri", "https://rp.test/bye"},
                             {"state", "s-1"}},
                            first.cookie, method);
    ASSERT_EQ(out.status, 302) << out.body;
    EXPECT_EQ(out.Header("location"), "https://rp.test/bye?state=s-1");
    EXPECT_TRUE(out.Header("set-cookie").value_or("").starts_with("latchkey_signin=;")) << "the cookie is cleared";
    EXPECT_EQ(Scalar("SELECT count(*) FROM signin_sessions WHERE id = '" + sid + "'"), "0");
    EXPECT_FALSE(Works(first.tokens));
    EXPECT_FALSE(Works(elsewhere.tokens));
    EXPECT_TRUE(Works(offline.tokens)) << "a family granted offline_access outlives the sign-in";
    EXPECT_EQ(Refresh(app_, Text(first.tokens, "refresh_token"), "rp", "rp secret").status, 400);
    EXPECT_EQ(Refresh(app_, Text(offline.tokens, "refresh_token"), "rp", "rp secret").status, 200);

    // The browser is signed out: the next authorization asks again.
    HttpResult again = app_.Request("GET",
                                    AuthorizeTarget({{"client_id", "rp"},
                                                     {"redirect_uri", "https://rp.test/cb"},
                                                     {"code_challenge", NewPkce().challenge},
                                                     {"scope", "openid"}}),
                                    "", WithCookie(first.cookie));
    EXPECT_TRUE(again.Header("location").value_or("").starts_with(std::string(kFront) + "/oauth?session="));
  }
}

TEST_F(LogoutTest, WithoutAValidHintTheFrontEndAsksFirst) {
  SignedIn ada = SignIn(rp_, "openid");
  const std::string sid(JWTClaims(Text(ada.tokens, "id_token")).at("sid").as_string());
  // No hint, and a hint of another user than the browser's: nothing ends.
  SignedIn bob = SignIn(rp_, "openid", "", "bob@example.test");
  for (const Fields& params :
       {Fields{{"client_id", "rp"}, {"post_logout_redirect_uri", "https://rp.test/bye"}, {"state", "s-2"}},
        Fields{{"id_token_hint", Text(bob.tokens, "id_token")},
               {"post_logout_redirect_uri", "https://rp.test/bye"},
               {"state", "s-2"}}}) {
    HttpResult asked = Logout(params, ada.cookie);
    ASSERT_EQ(asked.status, 302) << asked.body;
    EXPECT_EQ(
        asked.Header("location"),
        std::string(kFront) + "/signout?client_id=rp&post_logout_redirect_uri=https%3A%2F%2Frp.test%2Fbye&state=s-2");
    EXPECT_FALSE(asked.Header("set-cookie").has_value());
    EXPECT_EQ(Scalar("SELECT count(*) FROM signin_sessions WHERE id = '" + sid + "'"), "1");
    EXPECT_TRUE(Works(ada.tokens));
  }
  HttpResult bare = Logout({}, ada.cookie);
  EXPECT_EQ(bare.Header("location"), std::string(kFront) + "/signout?");

  // The page's confirmation comes from the front-end's origin only.
  const boost::json::object confirm{
      {"client_id", "rp"}, {"post_logout_redirect_uri", "https://rp.test/bye"}, {"state", "s-2"}};
  Headers foreign{{"Origin", "https://evil.test"}, {"Cookie", "latchkey_signin=" + ada.cookie}};
  EXPECT_EQ(PostJSON(app_, "/oauth/session/logout", confirm, foreign).status, 403);
  EXPECT_EQ(Scalar("SELECT count(*) FROM signin_sessions WHERE id = '" + sid + "'"), "1");

  HttpResult confirmed = PostJSON(app_, "/oauth/session/logout", confirm, WithCookie(ada.cookie));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.body, R"({"redirect_url":"https://rp.test/bye?state=s-2"})");
  EXPECT_TRUE(confirmed.Header("set-cookie").value_or("").starts_with("latchkey_signin=;"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM signin_sessions WHERE id = '" + sid + "'"), "0");
  EXPECT_FALSE(Works(ada.tokens));
  EXPECT_TRUE(Works(bob.tokens)) << "another browser's sign-in stays";
  // Signed out already: confirming again still answers the way back.
  EXPECT_EQ(PostJSON(app_, "/oauth/session/logout", confirm, WithCookie(ada.cookie)).status, 200);
}

TEST_F(LogoutTest, RequestsThatCannotBeFollowedAreRefusedAndGoNowhere) {
  SignedIn ada = SignIn(rp_, "openid");
  const std::string hint = Text(ada.tokens, "id_token");
  std::string tampered = hint;
  tampered[tampered.rfind('.') + 2] ^= 1;
  struct Case {
    const char* name;
    Fields params;
    std::string description;
  };
  const Case cases[] = {
      {"an address not registered for signing out",
       {{"client_id", "rp"}, {"post_logout_redirect_uri", "https://rp.test/cb"}},
       "post_logout_redirect_uri is not registered for the client"},
      {"an address of another client",
       {{"id_token_hint", hint}, {"post_logout_redirect_uri", "https://evil.test/bye"}},
       "post_logout_redirect_uri is not registered for the client"},
      {"an address without a client",
       {{"post_logout_redirect_uri", "https://rp.test/bye"}},
       "post_logout_redirect_uri needs client_id or id_token_hint"},
      {"a hint of another client",
       {{"id_token_hint", hint}, {"client_id", "other"}},
       "id_token_hint was not issued to client_id"},
      {"a changed hint", {{"id_token_hint", tampered}}, "id_token_hint is not an ID token of this service"},
      {"no token for a hint", {{"id_token_hint", "not-a-token"}}, "id_token_hint is not an ID token of this service"},
      {"an unknown client", {{"client_id", "nobody"}}, "client_id names no active client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = Logout(c.params, ada.cookie);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, boost::json::serialize(
                          boost::json::object{{"error", "invalid_request"}, {"error_description", c.description}}));
    EXPECT_FALSE(r.Header("location").has_value());
  }
  EXPECT_TRUE(Works(ada.tokens));
}

// The clients of the session hear of its end from the outbox, once each,
// with a logout token they verify; the browser's sign-out never waits for
// them.
TEST_F(LogoutTest, ClientsWithABackChannelAddressGetASignedLogoutToken) {
  LoopbackListener receiver;
  const std::string uri = "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/backchannel";
  app_.database().Exec("UPDATE oauth_clients SET backchannel_logout_uri = '" + uri +
                       "', id_token_signed_response_alg = 'ES256' WHERE client_id = 'rp'");
  SignedIn ada = SignIn(rp_, "openid profile");
  SignIn(rp_, "openid", ada.cookie);  // a second family of the same client
  SignIn(other_, "openid", ada.cookie);
  const boost::json::object id = JWTClaims(Text(ada.tokens, "id_token"));

  HttpResult out = Logout({{"id_token_hint", Text(ada.tokens, "id_token")}}, ada.cookie);
  ASSERT_EQ(out.status, 302);
  EXPECT_EQ(out.Header("location"), std::string(kFront) + "/signout?done");
  EXPECT_EQ(Scalar("SELECT count(*) FROM outbox WHERE kind = 'backchannel_logout'"), "1");

  auto sent = std::async(std::launch::async, [&] { app_.outbox()->RunPass(); });
  const std::string request = receiver.AnswerNextRequest("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  sent.get();
  ASSERT_TRUE(request.starts_with("POST /backchannel HTTP/1.1\r\n")) << request;
  const FormFields form = ParseURLEncoded(request.substr(request.find("\r\n\r\n") + 4));
  ASSERT_EQ(form.size(), 1u);
  const std::string token = form[0].second;
  const boost::json::object header = boost::json::parse(*Base64URLDecode(token.substr(0, token.find('.')))).as_object();
  EXPECT_EQ(header.at("typ"), "logout+jwt");
  EXPECT_EQ(header.at("alg"), "ES256");
  bool verified = false;
  const boost::json::value keys = app_.Request("GET", "/.well-known/jwks.json").JSON();
  for (const auto& k : keys.at("keys").as_array()) {
    if (k.at("kid") == header.at("kid"))
      verified = jose::VerifyCompact(*jose::Key::FromJWK(k.as_object()), token).has_value();
  }
  EXPECT_TRUE(verified);
  const boost::json::object claims = JWTClaims(token);
  EXPECT_EQ(claims.at("iss"), kIssuer);
  EXPECT_EQ(claims.at("aud"), "rp");
  EXPECT_EQ(claims.at("sub"), id.at("sub"));
  EXPECT_EQ(claims.at("sid"), id.at("sid"));
  EXPECT_EQ(Scalar("SELECT status FROM outbox WHERE kind = 'backchannel_logout'"), "sent");
}

TEST_F(LogoutTest, DiscoveryNamesTheEndSessionEndpointAndTheBackChannel) {
  const boost::json::value doc = app_.Request("GET", "/.well-known/openid-configuration").JSON();
  EXPECT_EQ(doc.at("end_session_endpoint").as_string(), std::string(kIssuer) + "/oauth/logout");
  EXPECT_EQ(doc.at("backchannel_logout_supported"), true);
  EXPECT_EQ(doc.at("backchannel_logout_session_supported"), true);
}

}  // namespace
}  // namespace latchkey::testing
