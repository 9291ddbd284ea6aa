// Password reset, address verification and change, and password change,
// over HTTP against real stores and a real mail server (aiosmtpd with
// STARTTLS and AUTH), the links read from the delivered mails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "services/helpers.h"
#include "services/service.h"
#include "support/app.h"
#include "support/error_bodies.h"
#include "support/mail_server.h"

namespace latchkey {
namespace {

using testing::HttpResult;
using testing::TestApp;
using testing::TestClient;
using testing::TestMailServer;

constexpr const char* kPassword = "first-password";
constexpr const char* kScopes = "profile:read profile:edit";
// Compared byte for byte in the tests below. A wrong, used, replaced or expired token gets this
// same body, so the answer does not tell which of these it was.
constexpr const char* kInvalidTokenBody = R"({"message":"The link is not valid any more","error":"invalid_token"})";

std::string json(const boost::json::object& o) { return boost::json::serialize(o); }

// GoogleTest builds a new fixture for each test, so a test has its own mail server, application,
// client and user, and its mails are counted from zero.
class AccountLinksTest : public ::testing::Test {
 protected:
  // Called from the initializer of app_, before the constructor body runs, so it may use only
  // members declared above app_. At present that is mail_, whose address and CA file the
  // application needs at start.
  testing::AppOptions Options() {
    testing::AppOptions o;
    o.smtp_url = mail_.URL();
    o.smtp_ca_file = mail_.CAFile();
    o.through_proxy = true;
    return o;
  }

  // The headers are taken by value because the content type is appended to them. The caller's own
  // headers, such as X-Locale or Authorization, come first.
  HttpResult Post(const std::string& target, const boost::json::object& body, testing::Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return app_.Request("POST", target, json(body), headers);
  }

  // The next mail delivered, decoded; fails the test when none comes.
  testing::DeliveredMail NextMail() {
    // Asks for one message more than the test has already read. With seen_ at 1 it waits until two
    // have been delivered and then hands out the one at index 1.
    auto messages = mail_.WaitForMessages(seen_ + 1);
    EXPECT_GT(messages.size(), seen_) << "no mail arrived";
    // EXPECT_GT records the failure but goes on, and an ASSERT cannot be used in a function that
    // returns a value. This return keeps the index below within the list; the caller then sees an
    // empty mail.
    if (messages.size() <= seen_) return {};
    return testing::ParseDeliveredMail(messages[seen_++]);
  }

  // Takes everything after "token=", which is six characters long, to the end of the link. The
  // token must therefore be the link's last parameter. A link without one gives an empty string.
  static std::string TokenOf(const std::string& link) {
    const auto at = link.find("token=");
    return at == std::string::npos ? "" : link.substr(at + 6);
  }

  // Reads the user from the store on each call, since user_ keeps the values from its creation.
  // Comparing two calls shows whether a request changed the password.
  std::string Hash() { return app_.user_repo().GetUserByID(user_.ID)->PasswordHash; }

  // The order of these members matters, as they are initialized from top to bottom: the
  // application takes its options from the mail server, and the client and user are created
  // through the application. Destruction runs the other way, so the mail server outlives the
  // application.
  TestMailServer mail_;
  TestApp app_{Options()};
  TestClient client_ = app_.CreateClient("account-app", "account-secret", true);
  models::User user_ = app_.CreateUser("Ada.Lovelace@example.test", kPassword);
  // The number of mails NextMail has handed out, which is also the index of the next one.
  std::size_t seen_ = 0;
};

// Follows one reset from the request to the new sign-in. In between it tries the ways a
// confirmation is refused, a second use of the link, and the tokens issued under the old password.
TEST_F(AccountLinksTest, ResetByMailSetsThePasswordAndEndsEverySessionAndFamily) {
  // Signed in before the reset, so that there is an access token and a refresh token for the reset
  // to end.
  const auto pair = app_.Login(client_, user_.Email, kPassword, kScopes);
  ASSERT_FALSE(pair.AccessToken.empty());

  // Any spelling of the address; the mail goes to the stored one, in German.
  auto r = Post("/api/v1/account/password-reset", {{"email", "ada.lovelace@EXAMPLE.test"}}, {{"X-Locale", "de"}});
  ASSERT_EQ(r.status, 202) << r.body;
  auto mail = NextMail();
  EXPECT_EQ(testing::HeaderOf(mail.headers, "To"), "Ada.Lovelace@example.test");
  EXPECT_EQ(mail.subject, "Passwort zurücksetzen");
  const std::string link = testing::LinkIn(mail.text, "http://front.test/reset?token=");
  ASSERT_FALSE(link.empty()) << mail.text;
  // The HTML part has to offer the very link of the text part, not one with another token.
  EXPECT_NE(mail.html.find("href=\"" + link + "\""), std::string::npos) << mail.html;
  const std::string token = TokenOf(link);
  // 32 bytes are 256 bits; at 6 bits a character that is 42.67, so 43 characters in base64url
  // without padding.
  EXPECT_EQ(token.size(), 43u);  // 32 bytes
  // Stored as its digest only.
  EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM account_tokens WHERE token_hash = '" + token + "'"), "0");

  const std::string before = Hash();
  // An empty want means that only the status is checked, not the body.
  struct Case {
    const char* name;
    boost::json::object body;
    int status;
    std::string want;
  } refusals[] = {
      {"wrong token", {{"token", token + "x"}, {"password", "second-password"}}, 400, kInvalidTokenBody},
      {"password too short", {{"token", token}, {"password", "short"}}, 400, ""},
      {"no token", {{"password", "second-password"}}, 400, ""},
  };
  // The second case sends the genuine token with a password that is too short. The same token
  // succeeds after the loop, so a refused password must not use the link up.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = Post("/api/v1/account/password-reset/confirm", c.body);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    if (!c.want.empty()) {
      EXPECT_EQ(refused.body, c.want);
    }
    EXPECT_EQ(Hash(), before);
  }

  r = Post("/api/v1/account/password-reset/confirm", {{"token", token}, {"password", "second-password"}},
           {{"X-Locale", "de"}});
  ASSERT_EQ(r.status, 204) << r.body;
  // Checked with the bcrypt comparison and not against an expected hash, because bcrypt salts each
  // hash and the same password gives a different one every time.
  EXPECT_TRUE(services::BcryptVerify("second-password", Hash()));
  // Single use.
  r = Post("/api/v1/account/password-reset/confirm", {{"token", token}, {"password", "third-password"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kInvalidTokenBody);
  // The second use must not only be refused but also leave the password of the first use in force.
  EXPECT_TRUE(services::BcryptVerify("second-password", Hash()));

  // What the old password let in has ended: the access token and the
  // refresh token's family.
  EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(pair.AccessToken)}).status, 401);
  r = Post("/api/v1/auth/refresh", {{"refresh_token", pair.RefreshToken}},
           {TestApp::Basic("account-app", "account-secret")});
  EXPECT_EQ(r.status, 401) << r.body;

  // The second mail of this test, a notice that the change happened. It is in German, like the
  // confirmation request's X-Locale.
  auto notice = NextMail();
  EXPECT_EQ(notice.subject, "Ihr Passwort wurde geändert");
  EXPECT_EQ(app_.Login(client_, user_.Email, "second-password", kScopes).AccessToken.empty(), false);
}

// Two ways a link stops working before it was ever used: a newer request replaces it, or its time
// runs out. Neither may touch the password.
TEST_F(AccountLinksTest, ALaterRequestReplacesTheEarlierLinkAndAnExpiredOneChangesNothing) {
  ASSERT_EQ(Post("/api/v1/account/password-reset", {{"email", user_.Email}}).status, 202);
  // Reading the first mail before the second request is sent keeps the two apart. Were both
  // requested at once, the mails could arrive in either order and the tokens be swapped.
  const std::string first = TokenOf(testing::LinkIn(NextMail().text, "http://front.test/reset?token="));
  ASSERT_EQ(Post("/api/v1/account/password-reset", {{"email", user_.Email}}).status, 202);
  const std::string second = TokenOf(testing::LinkIn(NextMail().text, "http://front.test/reset?token="));
  ASSERT_NE(first, second);
  auto r = Post("/api/v1/account/password-reset/confirm", {{"token", first}, {"password", "second-password"}});
  EXPECT_EQ(r.body, kInvalidTokenBody);
  // Moves the expiry into the past instead of waiting for it. The second token is the newest and
  // still unused, so its age is the only reason left to refuse it.
  app_.database().Exec("UPDATE account_tokens SET expires_at = now() - interval '1 second'");
  r = Post("/api/v1/account/password-reset/confirm", {{"token", second}, {"password", "second-password"}});
  EXPECT_EQ(r.body, kInvalidTokenBody);
  EXPECT_TRUE(services::BcryptVerify(kPassword, Hash()));
}

// No telling who is registered: the same answer, headers included, and the
// same statements and round trips for an address with an account and one
// without. The mails stay in the outbox here, so that only the requests'
// work is recorded.
TEST(AccountLinksLookAlike, KnownAndUnknownAddressesLookAlike) {
  // Declared before the application so that it is still there when the application is destroyed.
  TestMailServer mail;
  testing::AppOptions options;
  options.smtp_url = mail.URL();
  options.smtp_ca_file = mail.CAFile();
  options.through_proxy = true;
  options.send_mail = false;
  TestApp app(options);
  app.CreateUser("warm@example.test", kPassword);
  app.CreateUser("known@example.test", kPassword);
  // Sends one reset request and records the statements it causes. The recording starts after the
  // counter is deleted and stops once the answer is in, so it covers that request alone. A null
  // work drops the recording, which the warm-up calls use.
  auto ask = [&](const std::string& email, std::vector<std::string>* work) {
    // Each measured request is the first of its address and of the client.
    (void)app.redis().Del({"rl_count:password_reset:127.0.0.1"});
    app.proxy()->StartRecording();
    HttpResult r = app.Request("POST", "/api/v1/account/password-reset", json({{"email", email}}));
    auto recorded = app.proxy()->StopRecording();
    if (work != nullptr) *work = std::move(recorded);
    return r;
  };
  // Warm: every statement prepared on the connections alike.
  (void)ask("warm@example.test", nullptr);
  (void)ask("cold@example.test", nullptr);
  std::vector<std::string> known_work, unknown_work;
  const HttpResult known = ask("known@example.test", &known_work);
  const HttpResult unknown = ask("nobody@example.test", &unknown_work);
  EXPECT_EQ(known.status, 202);
  EXPECT_EQ(known.status, unknown.status);
  EXPECT_EQ(known.body, unknown.body);
  // The date and the request id differ between any two answers, so they are left out. Every other
  // header has to match in name and value.
  auto comparable = [](const HttpResult& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : r.headers) {
      if (name != "date" && name != "x-request-id") out.emplace_back(name, value);
    }
    return out;
  };
  EXPECT_EQ(comparable(known), comparable(unknown));
  // The sequence is spelled out because two empty recordings would also be equal to each other. It
  // shows that the store statement runs for the unknown address too.
  EXPECT_EQ(known_work,
            (std::vector<std::string>{"bind users_get_by_email", "sync", "bind account_tokens_store", "sync"}));
  EXPECT_EQ(known_work, unknown_work);
  // Only the addresses with an account got a mail, waiting in the outbox.
  EXPECT_EQ(app.database().Scalar("SELECT count(*) FROM outbox"), "2");
  // Four addresses were asked for, but only warm and known have accounts. The statement run for
  // cold and nobody left no row.
  EXPECT_EQ(app.database().Scalar("SELECT count(*) FROM account_tokens"), "2");
}

// Five requests pass and the sixth gets 429. The sixth writes the address with a capital X, so a
// count kept for each spelling would have started anew and let it through.
TEST_F(AccountLinksTest, ResetRequestsAreLimitedPerAddressAsked) {
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(Post("/api/v1/account/password-reset", {{"email", "x@example.test"}}).status, 202);
  auto r = Post("/api/v1/account/password-reset", {{"email", "X@example.test"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(r.Header("Retry-After").has_value());
  EXPECT_EQ(r.Header("X-RateLimit-Limit"), "5");
}

TEST_F(AccountLinksTest, RegistrationMailsAVerificationLinkAndTheProfileShowsItUsed) {
  app_.database().Exec("UPDATE oauth_clients SET grant_types = '[\"authorization_code\",\"refresh_token\"]'");
  boost::json::object body{{"email", "Grace@example.test"},
                           {"password", "grace-password"},
                           {"first_name", "Grace"},
                           {"second_name", "Hopper"},
                           {"sex", "FEMALE"}};
  auto r = Post("/api/v1/auth/register", body, {TestApp::Basic("account-app", "account-secret")});
  ASSERT_EQ(r.status, 201) << r.body;
  // The address starts out unverified; the last part of the test reads the same field as true once
  // the link has been used.
  EXPECT_EQ(r.JSON().at("email_verified"), false);
  auto mail = NextMail();
  EXPECT_EQ(mail.subject, "Confirm your e-mail address");
  EXPECT_NE(mail.text.find("Hello Grace,"), std::string::npos) << mail.text;
  const std::string token = TokenOf(testing::LinkIn(mail.text, "http://front.test/verify?token="));
  ASSERT_FALSE(token.empty()) << mail.text;

  EXPECT_EQ(Post("/api/v1/account/verify-email", {{"token", "nonsense"}}).body, kInvalidTokenBody);
  r = Post("/api/v1/account/verify-email", {{"token", token}});
  ASSERT_EQ(r.status, 204) << r.body;
  // A used token is answered exactly like the made-up one above.
  EXPECT_EQ(Post("/api/v1/account/verify-email", {{"token", token}}).body, kInvalidTokenBody);
  const auto pair = app_.Login(client_, "grace@example.test", "grace-password", kScopes);
  r = app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(pair.AccessToken)});
  EXPECT_EQ(r.JSON().at("email_verified"), true) << r.body;
  // Verified already: nothing to send again.
  r = Post("/api/v1/me/verify-email", {}, {TestApp::Bearer(pair.AccessToken)});
  EXPECT_EQ(r.status, 400) << r.body;
}

TEST_F(AccountLinksTest, AChangedAddressTakesEffectWhenTheNewOneIsVerified) {
  const auto pair = app_.Login(client_, user_.Email, kPassword, kScopes);
  const auto bearer = TestApp::Bearer(pair.AccessToken);
  // Takes an address in advance, so that the last refusal below has an account to collide with.
  app_.CreateUser("taken@example.test", "taken-password");
  struct Case {
    const char* name;
    boost::json::object body;
    int status;
  } refusals[] = {
      {"wrong current password", {{"email", "new@example.test"}, {"current_password", "wrong"}}, 401},
      {"no current password", {{"email", "new@example.test"}}, 400},
      {"not an address", {{"email", "new example"}, {"current_password", kPassword}}, 400},
      {"another account's address in another case",
       {{"email", "TAKEN@example.test"}, {"current_password", kPassword}},
       409},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post("/api/v1/me/email", c.body, {bearer}).status, c.status);
  }
  // Refused changes mail nobody. NextMail below relies on this too, since it starts from the first
  // message and expects both mails of the accepted change.
  EXPECT_TRUE(mail_.Messages().empty());

  auto r = Post("/api/v1/me/email", {{"email", "new@example.test"}, {"current_password", kPassword}}, {bearer});
  ASSERT_EQ(r.status, 202) << r.body;
  // Nothing changes before the link is used.
  EXPECT_EQ(app_.user_repo().GetUserByID(user_.ID)->Email, user_.Email);
  auto first = NextMail();
  auto second = NextMail();
  // The two mails can arrive in either order, so the recipient decides which is which. Both names
  // are references to first and second, and the next line compares addresses to pick the remaining
  // one.
  const auto& verify = testing::HeaderOf(first.headers, "To") == "new@example.test" ? first : second;
  const auto& notice = &verify == &first ? second : first;
  EXPECT_EQ(testing::HeaderOf(notice.headers, "To"), user_.Email);
  EXPECT_NE(notice.text.find("new@example.test"), std::string::npos);
  // The old address is told about the change but gets no link, so the change can be confirmed only
  // from the new mailbox.
  EXPECT_EQ(notice.text.find("token="), std::string::npos);
  const std::string token = TokenOf(testing::LinkIn(verify.text, "http://front.test/verify?token="));
  ASSERT_EQ(Post("/api/v1/account/verify-email", {{"token", token}}).status, 204);
  auto changed = app_.user_repo().GetUserByID(user_.ID);
  // One use of the link does both: it puts the new address in place and marks it as verified.
  EXPECT_EQ(changed->Email, "new@example.test");
  EXPECT_TRUE(changed->EmailVerifiedAt.has_value());
}

TEST_F(AccountLinksTest, PasswordChangeNeedsTheCurrentPasswordAndCountsAWrongOne) {
  const auto pair = app_.Login(client_, user_.Email, kPassword, kScopes);
  const auto bearer = TestApp::Bearer(pair.AccessToken);
  // The fixture's Post sends only POST requests, while the password is changed with PUT.
  auto put = [&](const boost::json::object& body) {
    return app_.Request("PUT", "/api/v1/me/password", json(body), {bearer, {"Content-Type", "application/json"}});
  };
  const std::string before = Hash();
  auto r = put({{"current_password", "wrong"}, {"new_password", "second-password"}});
  EXPECT_EQ(r.status, 401);
  // One wrong password leaves 9, so the limit is ten and this attempt was counted.
  EXPECT_EQ(r.Header("X-RateLimit-Remaining"), "9");
  EXPECT_EQ(put({{"new_password", "second-password"}}).status, 400);
  EXPECT_EQ(put({{"current_password", kPassword}, {"new_password", "short"}}).status, 400);
  EXPECT_EQ(Hash(), before);

  // The refusals before this one do not stand in the way of the right password.
  r = put({{"current_password", kPassword}, {"new_password", "second-password"}});
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(services::BcryptVerify("second-password", Hash()));
  // The token that made the change keeps working.
  EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {bearer}).status, 200);
  EXPECT_EQ(NextMail().subject, "Your password was changed");
}

// The application is built with default options, without the SMTP settings the fixture gives. A
// reset is refused outright, while registration succeeds without its verification mail.
TEST(AccountLinksWithoutMail, WhatNeedsMailIsUnavailableAndRegistrationStillWorks) {
  TestApp app;
  app.CreateClient("plain-app", "plain-secret", true);
  auto r = app.Request("POST", "/api/v1/account/password-reset", R"({"email":"a@example.test"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"message":"This service sends no mail","error":"mail_unavailable"})");
  // Waiting would not make mail available, so the answer names no time to try again.
  EXPECT_FALSE(r.Header("Retry-After").has_value());
  boost::json::object body{{"email", "b@example.test"},
                           {"password", "b-password"},
                           {"first_name", "Bo"},
                           {"second_name", "Bee"},
                           {"sex", "MALE"}};
  r = app.Request("POST", "/api/v1/auth/register", json(body), {TestApp::Basic("plain-app", "plain-secret")});
  EXPECT_EQ(r.status, 201) << r.body;
}

}  // namespace
}  // namespace latchkey

namespace latchkey {
namespace {

// The user's sign-in sessions: listed with the one the request's cookie
// names marked current, ended one by one or all but the current one; other
// users' sessions are out of reach.
TEST(AccountSessions, AreListedAndEnded) {
  TestApp app;
  TestClient client = app.CreateClient("sessions-app", "sessions-secret", true);
  models::User user = app.CreateUser("sessions@example.test", kPassword);
  models::User other = app.CreateUser("other@example.test", kPassword);
  const auto bearer = TestApp::Bearer(app.Login(client, user.Email, kPassword, kScopes).AccessToken);
  // That sign-in started a session of its own; the test's are made by hand.
  app.database().Exec("DELETE FROM signin_sessions");
  // Inserts a session directly and returns its id. The row holds the SHA-256 digest of the token,
  // while the cookie below carries the token itself; the service has to hash the cookie's value to
  // find the row.
  auto session = [&](const models::User& u, const std::string& token, const std::string& agent) {
    return app.database().Scalar(
        "INSERT INTO signin_sessions (token_hash, user_id, created_at, last_seen_at, expires_at, auth_time, amr, "
        "address, user_agent) VALUES ('" +
        services::sha256Hex(token) + "', '" + ToString(u.ID) +
        "', now(), now(), now() + interval '1 day', now(), '[\"pwd\"]', '192.0.2.7', '" + agent + "') RETURNING id");
  };
  // Cookie tokens are 32 bytes in base64url.
  auto token = [](char c) { return std::string(42, c) + "A"; };
  // token('c') is 42 times c and an A. 43 characters carry 258 bits, two more than 32 bytes need,
  // and the closing A leaves those two spare bits zero.
  const std::string current = session(user, token('c'), "Firefox");
  // A user agent of 120 characters, long enough to be cut in the list.
  const std::string phone = session(user, token('p'), std::string(120, 'M'));
  const std::string laptop = session(user, token('l'), "Chromium");
  const std::string foreign = session(other, token('o'), "Safari");
  // A second cookie stands in front, so the session's cookie has to be found by its name and not
  // by its place.
  const std::pair<std::string, std::string> cookie{"Cookie", "theme=dark; latchkey_signin=" + token('c')};

  auto r = app.Request("GET", "/api/v1/me/sessions", "", {bearer, cookie});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = r.JSON().as_array();
  // Four sessions were inserted, but the one of the other user must not be listed.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& s : list) {
    const auto& o = s.as_object();
    EXPECT_EQ(o.at("current").as_bool(), o.at("id").as_string() == current) << r.body;
    EXPECT_EQ(o.at("address"), "192.0.2.7");
    // The size counts bytes: 80 one-byte characters and three bytes for the ellipsis make 83.
    EXPECT_LE(o.at("user_agent").as_string().size(), 83u);  // 80 characters and an ellipsis
  }

  // Another user's session gets the same 404 as an id that cannot be parsed, so the answer does
  // not reveal that it exists.
  EXPECT_EQ(app.Request("DELETE", "/api/v1/me/sessions/" + foreign, "", {bearer}).status, 404);
  EXPECT_EQ(app.Request("DELETE", "/api/v1/me/sessions/not-an-id", "", {bearer}).status, 404);
  EXPECT_EQ(app.Request("DELETE", "/api/v1/me/sessions/" + phone, "", {bearer}).status, 204);
  // Without an id this ends all of the user's sessions but the one the cookie names. The phone's
  // is gone already, so it is the laptop's that ends here.
  EXPECT_EQ(app.Request("DELETE", "/api/v1/me/sessions", "", {bearer, cookie}).status, 204);
  // The ids are joined with commas, so equality with current proves both that it survived and that
  // no other session of the user did.
  EXPECT_EQ(app.database().Scalar("SELECT string_agg(id::text, ',') FROM signin_sessions WHERE user_id = '" +
                                  ToString(user.ID) + "'"),
            current);
  EXPECT_EQ(app.database().Scalar("SELECT count(*) FROM signin_sessions WHERE id = '" + foreign + "'"), "1");
  (void)laptop;
}

}  // namespace
}  // namespace latchkey
