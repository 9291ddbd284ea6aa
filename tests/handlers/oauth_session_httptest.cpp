#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "handlers/oauth_httptest_support.h"
#include "services/helpers.h"
#include "services/service.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;
using Strings = std::vector<std::string>;

constexpr const char* kCB = "https://app.test/cb";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trusted_ = app_.CreateClient("first-party", "fp-secret", true,
                                 {kCB, "https://app.test/cb?x=1", "https://app.test/cb?z=2&code=old&a=1#frag",
                                  "https://app.test/cb?x=1&x=0&b=%7E&bad=%zz"});
    third_ = app_.CreateClient("third-party", "tp-secret", false);
    user_ = app_.CreateUser("ada@example.test", "correct horse");
  }

  // The session's user as GetSession shows it.
  std::string SessionUser(const std::string& token) {
    HttpResult r = app_.Request("GET", "/oauth/session/" + token);
    if (r.status != 200) return "<" + std::to_string(r.status) + ">";
    return std::string(r.JSON().at("user_id").as_string());
  }

  models::StoreList<models::UserConsent> Consents(const TestClient& client) {
    auto list = app_.oauth_repo().GetUserConsentsByClientID(user_.ID, client.record.ID);
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::nullopt;
  }

  std::string AccessToken() {
    return Text(IssuePair(app_, trusted_, "ada@example.test", "correct horse", ""), "access_token");
  }

  TestApp app_{ManySignIns()};
  TestClient trusted_;
  TestClient third_;
  models::User user_;
};

TEST_F(SessionTest, TrustedSignInApprovesAtOnce) {
  std::string session = Authorize(app_, "first-party", kCB, "profile:read profile:edit", "st", NewPkce());
  HttpResult r = Login(app_, session, "ada@example.test", "correct horse");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type").value_or(""), kJSONType);
  std::string url = RedirectURL(r);
  std::string code = QueryValue(url, "code");
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(r.body, R"({"redirect_url":"https://app.test/cb?code=)" + code + R"(&state=st"})");

  ExpectOAuthError(app_.Request("GET", "/oauth/session/" + session), 400, InvalidGrantBody());
  auto consents = Consents(trusted_);
  ASSERT_TRUE(consents.has_value());
  ASSERT_EQ(consents->size(), 1u);
  EXPECT_EQ(consents->front().Scopes, (Strings{"profile:read", "profile:edit"}));

  // Only the digest of the code is stored, with a five-minute lifetime.
  const std::string where = " FROM authorization_codes WHERE user_id = '" + ToString(user_.ID) + "'";
  EXPECT_EQ(app_.database().Scalar("SELECT code_hash" + where), services::sha256Hex(code));
  EXPECT_EQ(app_.database().Scalar("SELECT code_challenge_method" + where), "S256");
  EXPECT_EQ(app_.database().Scalar("SELECT extract(epoch FROM expires_at - created_at)::int" + where), "300");
  EXPECT_EQ(app_.database().Scalar("SELECT consumed_at IS NULL" + where), "t");
  EXPECT_EQ(app_.database().Scalar("SELECT scopes::text" + where), R"(["profile:read","profile:edit"])");
}

TEST_F(SessionTest, UntrustedSignInWaitsForApproval) {
  std::string session = Authorize(app_, "third-party", kCB, "profile:read", "", NewPkce());
  HttpResult r = Login(app_, session, "ada@example.test", "correct horse");
  EXPECT_EQ(r.status, 200);
  std::string approval = ApprovalToken(r);
  ASSERT_FALSE(approval.empty()) << r.body;
  EXPECT_EQ(r.Header("cache-control").value_or(""), "no-store");
  EXPECT_EQ(SessionUser(session), ToString(user_.ID));
  EXPECT_FALSE(Consents(third_).has_value());
  // The session shows nothing of the approval token, not even its digest.
  HttpResult shown = app_.Request("GET", "/oauth/session/" + session);
  EXPECT_EQ(shown.body.find("approval"), std::string::npos) << shown.body;
  EXPECT_EQ(shown.body.find(services::sha256Hex(approval)), std::string::npos) << shown.body;

  // A refusal changes nothing; a later approval of the same session works.
  ExpectOAuthError(Approve(app_, session, approval, false), 403, AccessDeniedBody());
  ExpectOAuthError(PostJSON(app_, "/oauth/session/approve", {{"session", session}}), 403, AccessDeniedBody());
  EXPECT_EQ(SessionUser(session), ToString(user_.ID));
  EXPECT_FALSE(Consents(third_).has_value());

  r = Approve(app_, session, approval, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(QueryValue(RedirectURL(r), "code").size(), 43u);
  EXPECT_EQ(RedirectURL(r).find("state="), std::string::npos) << "empty state is not passed on";
  ASSERT_TRUE(Consents(third_).has_value());
  EXPECT_EQ(Consents(third_)->front().Scopes, (Strings{"profile:read"}));

  ExpectOAuthError(Approve(app_, session, approval, true), 400, InvalidGrantBody());
}

// The application that started the authorization knows the session token
// (it can run the authorization request itself), but approving needs the
// approval token that only the sign-in page received.
TEST_F(SessionTest, ApprovalNeedsTheSignInPagesApprovalToken) {
  std::string session = Authorize(app_, "third-party", kCB, "profile:read", "", NewPkce());
  HttpResult r = Login(app_, session, "ada@example.test", "correct horse");
  std::string approval = ApprovalToken(r);
  ASSERT_FALSE(approval.empty()) << r.body;

  struct Case {
    std::string name;
    boost::json::object body;
  };
  const Case attacks[] = {
      {"no approval token", {{"session", session}, {"allow", true}}},
      {"empty approval token", {{"session", session}, {"allow", true}, {"approval_token", ""}}},
      {"null approval token", {{"session", session}, {"allow", true}, {"approval_token", nullptr}}},
      {"approval token not a text", {{"session", session}, {"allow", true}, {"approval_token", 1}}},
      {"session token as approval token", {{"session", session}, {"allow", true}, {"approval_token", session}}},
      {"digest of the approval token",
       {{"session", session}, {"allow", true}, {"approval_token", services::sha256Hex(approval)}}},
      {"one character changed",
       {{"session", session},
        {"allow", true},
        {"approval_token", approval.substr(0, 42) + (approval[42] == 'A' ? "B" : "A")}}},
  };
  for (const auto& c : attacks) {
    SCOPED_TRACE(c.name);
    ExpectOAuthError(PostJSON(app_, "/oauth/session/approve", c.body), 400, InvalidGrantBody());
  }
  // Nothing changed: no code, no consent, the session still waits.
  EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM authorization_codes"), "0");
  EXPECT_FALSE(Consents(third_).has_value());
  EXPECT_EQ(SessionUser(session), ToString(user_.ID));

  // A second sign-in replaces the approval token: the first one stops working.
  r = Login(app_, session, "ada@example.test", "correct horse");
  std::string second = ApprovalToken(r);
  ASSERT_FALSE(second.empty()) << r.body;
  EXPECT_NE(second, approval);
  ExpectOAuthError(Approve(app_, session, approval, true), 400, InvalidGrantBody());
  r = Approve(app_, session, second, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(QueryValue(RedirectURL(r), "code").size(), 43u);

  // An approval token of one session approves no other.
  std::string other = Authorize(app_, "third-party", kCB, "profile:edit", "", NewPkce());
  ASSERT_FALSE(ApprovalToken(Login(app_, other, "ada@example.test", "correct horse")).empty());
  ExpectOAuthError(Approve(app_, other, second, true), 400, InvalidGrantBody());
}

TEST_F(SessionTest, StandingConsentDecidesAutomaticApproval) {
  struct Case {
    std::string name;
    models::ScopeList standing;  // nullopt: no consent recorded
    std::string scope;
    bool automatic;
    models::ScopeList after;
  };
  const Case cases[] = {
      // An approval of fewer scopes, or of none, keeps what the consent covered.
      {"consent covers more", Strings{"profile:read", "profile:edit"}, "profile:read", true,
       Strings{"profile:read", "profile:edit"}},
      {"no scopes, consent for other scopes", Strings{"profile:edit"}, "", true, Strings{"profile:edit"}},
      // A first request without scopes still asks the user.
      {"no scopes, no consent", std::nullopt, "", false, std::nullopt},
      {"consent too narrow", Strings{"profile:read"}, "profile:read profile:edit", false, Strings{"profile:read"}},
      {"no consent, scopes asked", std::nullopt, "profile:read", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.database().Exec("DELETE FROM user_consents");
    if (c.standing) {
      ASSERT_FALSE(app_.oauth_repo().RecordUserConsent(user_.ID, third_.record.ID, c.standing));
    }
    std::string session = Authorize(app_, "third-party", kCB, c.scope, "", NewPkce());
    HttpResult r = Login(app_, session, "ada@example.test", "correct horse");
    ASSERT_EQ(r.status, 200) << r.body;
    auto consents = Consents(third_);
    if (c.automatic) {
      EXPECT_FALSE(RedirectURL(r).empty()) << r.body;
      ASSERT_TRUE(consents.has_value());
      EXPECT_EQ(consents->front().Scopes, c.after);
    } else {
      EXPECT_FALSE(ApprovalToken(r).empty()) << r.body;
      EXPECT_EQ(consents.has_value(), c.standing.has_value());
      if (consents) {
        EXPECT_EQ(consents->front().Scopes, c.after);
      }
    }
  }
}

TEST_F(SessionTest, AnApprovalWithoutScopesLeavesTheStandingConsentWorking) {
  ASSERT_FALSE(app_.oauth_repo().RecordUserConsent(user_.ID, third_.record.ID, Strings{"profile:edit"}));
  for (const char* scope : {"", "profile:edit"}) {
    SCOPED_TRACE(std::string("scope \"") + scope + "\"");
    HttpResult r =
        Login(app_, Authorize(app_, "third-party", kCB, scope, "", NewPkce()), "ada@example.test", "correct horse");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(RedirectURL(r).empty()) << r.body;
  }
  EXPECT_EQ(app_.database().Scalar("SELECT scopes FROM user_consents WHERE revoked_at IS NULL"), R"(["profile:edit"])");
}

// A client registered again under a deleted client's identifier is another
// client: the old one's sessions end with it instead of carrying the user to
// the newcomer, also one that outlived the deletion (written before the
// client's session index existed, say).
TEST_F(SessionTest, SessionsEndWithTheirClientAndNeverReachOneRegisteredLaterUnderItsIdentifier) {
  app_.CreateClient("reborn", "first-secret", true);
  std::string session = Authorize(app_, "reborn", kCB, "profile:read", "", NewPkce());
  ASSERT_EQ(app_.Request("GET", "/oauth/session/" + session).status, 200);
  const auto stored = app_.redis().Get(services::SessionKey(session));
  ASSERT_TRUE(stored && *stored);
  ASSERT_FALSE(app_.svc().DeleteClient("test", "reborn"));
  ExpectOAuthError(app_.Request("GET", "/oauth/session/" + session), 400, InvalidGrantBody());
  TestClient second = app_.CreateClient("reborn", "second-secret", true);
  ASSERT_FALSE(app_.redis().Set(services::SessionKey(session), **stored, std::chrono::minutes(10)));

  ExpectOAuthError(app_.Request("GET", "/oauth/session/" + session), 400, InvalidGrantBody());
  ExpectOAuthError(Login(app_, session, "ada@example.test", "correct horse"), 403, AccessDeniedBody());
  EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM authorization_codes WHERE client_id = '" +
                                   ToString(second.record.ID) + "'"),
            "0");
  // The new client's own sessions work.
  HttpResult fresh =
      Login(app_, Authorize(app_, "reborn", kCB, "profile:read", "", NewPkce()), "ada@example.test", "correct horse");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_FALSE(RedirectURL(fresh).empty()) << fresh.body;
}

// Caches, the browser's included, keep none of these answers: the service
// says so itself, also for refusals.
TEST_F(SessionTest, NoAnswerOfTheSessionRoutesIsStored) {
  const std::string session = Authorize(app_, "third-party", kCB, "profile:read", "", NewPkce());
  struct Case {
    std::string name;
    HttpResult answer;
    int want_status;
  };
  const Case cases[] = {
      {"the session", app_.Request("GET", "/oauth/session/" + session), 200},
      {"an unknown session", app_.Request("GET", "/oauth/session/none"), 400},
      {"a wrong password", Login(app_, session, "ada@example.test", "not it"), 403},
      {"a sign-in", Login(app_, session, "ada@example.test", "correct horse"), 200},
      {"a malformed sign-in", app_.Request("POST", "/oauth/session/login", "{", {}), 400},
      {"an attachment without a token", PostJSON(app_, "/oauth/session/attach", {{"session", session}}), 401},
      {"an approval with a wrong token", Approve(app_, session, "wrong", true), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.want_status) << c.answer.body;
    EXPECT_EQ(c.answer.Header("Cache-Control"), "no-store");
  }
}

// A session is spent once: of concurrent approvals, and of concurrent
// sign-ins of a trusted client's session, exactly one gets a code; the others
// are told invalid_grant, and one code is stored.
TEST_F(SessionTest, ConcurrentApprovalsAndSignInsIssueOneCode) {
  struct Case {
    const char* name;
    const TestClient* client;
  };
  for (const Case& c : {Case{"approvals", &third_}, Case{"sign-ins", &trusted_}}) {
    SCOPED_TRACE(c.name);
    const std::string before = app_.database().Scalar("SELECT count(*) FROM authorization_codes");
    std::string session = Authorize(app_, c.client->record.ClientID, kCB, "profile:read", "", NewPkce());
    std::string approval;
    if (c.client == &third_) {
      approval = ApprovalToken(Login(app_, session, "ada@example.test", "correct horse"));
      ASSERT_FALSE(approval.empty());
    }
    std::vector<HttpResult> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = approval.empty() ? Login(app_, session, "ada@example.test", "correct horse")
                                      : Approve(app_, session, approval, true);
      });
    }
    for (auto& t : threads) t.join();
    int codes = 0;
    for (const HttpResult& r : results) {
      if (!RedirectURL(r).empty()) {
        ++codes;
      } else {
        ExpectOAuthError(r, 400, InvalidGrantBody());
      }
    }
    EXPECT_EQ(codes, 1);
    EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM authorization_codes"),
              std::to_string(std::stoi(before) + 1));
  }
}

TEST_F(SessionTest, SignInRefusals) {
  std::string session = Authorize(app_, "third-party", kCB, "", "", NewPkce());
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want;
  };
  auto login = [&](const std::string& s, const std::string& e, const std::string& p) {
    return boost::json::serialize(boost::json::object{{"session", s}, {"email", e}, {"password", p}});
  };
  const Case cases[] = {
      {"not JSON", "session=x", 400, InvalidRequestBody()},
      {"empty body", "", 400, InvalidRequestBody()},
      {"array", "[]", 400, InvalidRequestBody()},
      {"session missing", R"({"email":"ada@example.test","password":"correct horse"})", 400, InvalidRequestBody()},
      {"email empty", login(session, "", "correct horse"), 400, InvalidRequestBody()},
      {"password no text", R"({"session":")" + session + R"(","email":"a@b","password":1})", 400, InvalidRequestBody()},
      {"unknown session", login("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "ada@example.test", "correct horse"), 400,
       InvalidGrantBody()},
      {"wrong password", login(session, "ada@example.test", "correct horsE"), 403, AccessDeniedBody()},
      {"unknown e-mail", login(session, "eve@example.test", "correct horse"), 403, AccessDeniedBody()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = app_.Request("POST", "/oauth/session/login", c.body, {{"Content-Type", "application/json"}});
    ExpectOAuthError(r, c.status, c.want);
  }
  EXPECT_EQ(SessionUser(session), ToString(NilUUID()));
}

TEST_F(SessionTest, SignInForDeactivatedClientIsDenied) {
  std::string session = Authorize(app_, "third-party", kCB, "", "", NewPkce());
  app_.database().Exec("UPDATE oauth_clients SET is_active = false WHERE client_id = 'third-party'");
  ExpectOAuthError(Login(app_, session, "ada@example.test", "correct horse"), 403, AccessDeniedBody());
}

TEST_F(SessionTest, SignInFindsTheAddressInAnyCase) {
  for (const char* email : {"ADA@example.test", "Ada@Example.Test"}) {
    SCOPED_TRACE(email);
    std::string session = Authorize(app_, "third-party", kCB, "", "", NewPkce());
    HttpResult r = Login(app_, session, email, "correct horse");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"approval_token\":\""), std::string::npos) << r.body;
  }
}

TEST_F(SessionTest, Attach) {
  const std::string token = AccessToken();
  ASSERT_FALSE(token.empty());
  auto attach = [&](const std::string& session, Headers headers) {
    return PostJSON(app_, "/oauth/session/attach", {{"session", session}}, std::move(headers));
  };

  std::string waiting = Authorize(app_, "third-party", kCB, "profile:read", "", NewPkce());
  struct Case {
    std::string name;
    std::string session;
    Headers headers;
    int status;
    std::string want;
  };
  const Case refusals[] = {
      {"no header", waiting, {}, 401, InvalidClientBody()},
      {"lower-case scheme", waiting, {{"Authorization", "bearer " + token}}, 401, InvalidClientBody()},
      {"basic scheme", waiting, {TestApp::Basic("a", "b")}, 401, InvalidClientBody()},
      {"unknown token", waiting, {TestApp::Bearer("not-a-token")}, 403, AccessDeniedBody()},
      // The HTTP layer drops trailing blanks of a header value, so "Bearer "
      // arrives as "Bearer", which carries no token at all.
      {"scheme only", waiting, {{"Authorization", "Bearer "}}, 401, InvalidClientBody()},
      {"blank token", waiting, {{"Authorization", "Bearer  "}}, 401, InvalidClientBody()},
      {"tab token", waiting, {{"Authorization", "Bearer \t x"}}, 403, AccessDeniedBody()},
      {"unknown session", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {TestApp::Bearer(token)}, 403, AccessDeniedBody()},
      {"session missing", "", {TestApp::Bearer(token)}, 400, InvalidRequestBody()},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    ExpectOAuthError(attach(c.session, c.headers), c.status, c.want);
  }
  EXPECT_EQ(SessionUser(waiting), ToString(NilUUID()));

  // Approval needed: the approval token, which then approves.
  HttpResult r = attach(waiting, {TestApp::Bearer(token)});
  std::string approval = ApprovalToken(r);
  ASSERT_FALSE(approval.empty()) << r.status << " " << r.body;
  EXPECT_EQ(SessionUser(waiting), ToString(user_.ID));
  r = Approve(app_, waiting, approval, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(QueryValue(RedirectURL(r), "code").size(), 43u);

  // A first-party token attaches to a first-party session and approves at once.
  std::string direct = Authorize(app_, "first-party", kCB, "", "s", NewPkce());
  r = attach(direct, {TestApp::Bearer(token)});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(QueryValue(RedirectURL(r), "state"), "s");

  // An expired session is access_denied here, unlike sign-in.
  std::string expired = Authorize(app_, "third-party", kCB, "", "", NewPkce());
  ASSERT_TRUE(app_.redis().Del({services::SessionKey(expired)}).has_value());
  ExpectOAuthError(attach(expired, {TestApp::Bearer(token)}), 403, AccessDeniedBody());
}

// An application that holds one of the user's access tokens must not attach
// it to a session of its own (asking for more scopes): only tokens of trusted
// clients attach, and any other is refused like an invalid one.
TEST_F(SessionTest, AttachRefusesThirdPartyTokens) {
  ASSERT_FALSE(app_.oauth_repo().RecordUserConsent(user_.ID, third_.record.ID, Strings{"profile:read"}));
  IssuedCode code = CodeFor(app_, third_, "ada@example.test", "correct horse", "profile:read");
  HttpResult issued = Exchange(app_, code, "third-party", "tp-secret");
  ASSERT_EQ(issued.status, 200) << issued.body;
  std::string third_token = Text(issued.JSON().as_object(), "access_token");
  ASSERT_FALSE(third_token.empty());

  for (const char* client : {"third-party", "first-party"}) {
    SCOPED_TRACE(client);
    std::string session = Authorize(app_, client, kCB, "profile:read profile:edit profile:delete", "", NewPkce());
    ExpectOAuthError(PostJSON(app_, "/oauth/session/attach", {{"session", session}}, {TestApp::Bearer(third_token)}),
                     403, AccessDeniedBody());
    EXPECT_EQ(SessionUser(session), ToString(NilUUID()));
  }
  EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM authorization_codes WHERE consumed_at IS NULL"), "0");
}

TEST_F(SessionTest, ApproveRefusals) {
  std::string nobody = Authorize(app_, "third-party", kCB, "", "", NewPkce());
  ExpectOAuthError(Approve(app_, nobody, "", true), 400, InvalidGrantBody());
  ExpectOAuthError(app_.Request("POST", "/oauth/session/approve", "{", {}), 400, InvalidRequestBody());
  ExpectOAuthError(PostJSON(app_, "/oauth/session/approve", {{"session", nobody}, {"allow", "yes"}}), 400,
                   InvalidRequestBody());
  ExpectOAuthError(PostJSON(app_, "/oauth/session/approve", {{"allow", true}}), 400, InvalidRequestBody());

  // A registered address that is no URL: the code is issued already, but no
  // address can be built from it.
  app_.CreateClient("odd", "", false, {"https://app.test/c b"});
  std::string odd = Authorize(app_, "odd", "https://app.test/c b", "profile:read", "", NewPkce());
  std::string odd_approval = ApprovalToken(Login(app_, odd, "ada@example.test", "correct horse"));
  ASSERT_FALSE(odd_approval.empty());
  ExpectOAuthError(Approve(app_, odd, odd_approval, true), 500,
                   OAuthError("server_error", "An unexpected error occurred"));

  std::string signed_in = Authorize(app_, "third-party", kCB, "profile:read", "", NewPkce());
  std::string approval = ApprovalToken(Login(app_, signed_in, "ada@example.test", "correct horse"));
  ASSERT_FALSE(approval.empty());
  app_.database().Exec("UPDATE oauth_clients SET is_active = false WHERE client_id = 'third-party'");
  ExpectOAuthError(Approve(app_, signed_in, approval, true), 401, InvalidClientBody());
  // The sign-in page no longer shows a session of a deactivated client, but
  // the refused approval kept it.
  EXPECT_EQ(SessionUser(signed_in), "<400>");
  auto kept = app_.svc().GetOAuthSession(signed_in);
  ASSERT_TRUE(kept.has_value()) << "a refused approval keeps the session";
  EXPECT_EQ(kept->UserID, user_.ID);
}

TEST_F(SessionTest, RedirectAddressShape) {
  struct Case {
    std::string name;
    std::string registered;
    std::string state;
    std::string want_before_code;  // address up to "code="
    std::string want_after_code;   // the rest after the code value
  };
  const Case cases[] = {
      {"state with & and =", kCB, "a&b=c d/é", "https://app.test/cb?code=", "&state=a%26b%3Dc+d%2F%C3%A9"},
      {"existing query sorted", "https://app.test/cb?x=1", "a b", "https://app.test/cb?code=", "&state=a+b&x=1"},
      {"old code replaced, fragment kept", "https://app.test/cb?z=2&code=old&a=1#frag", "",
       "https://app.test/cb?a=1&code=", "&z=2#frag"},
      {"repeated names keep order, bad member dropped", "https://app.test/cb?x=1&x=0&b=%7E&bad=%zz", "~",
       "https://app.test/cb?b=~&code=", "&state=~&x=1&x=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = Authorize(app_, "first-party", c.registered, "", c.state, NewPkce());
    HttpResult r = Login(app_, session, "ada@example.test", "correct horse");
    std::string url = RedirectURL(r);
    ASSERT_TRUE(url.starts_with(c.want_before_code)) << url;
    std::string rest = url.substr(c.want_before_code.size());
    ASSERT_GE(rest.size(), 43u) << url;
    EXPECT_EQ(rest.substr(43), c.want_after_code);
    EXPECT_EQ(QueryValue(url, "state"), c.state);
  }
}

}  // namespace
}  // namespace latchkey::testing
