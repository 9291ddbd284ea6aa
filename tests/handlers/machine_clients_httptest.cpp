// Clients that authenticate by their registered method (a secret in HTTP
// Basic or the form, a signed assertion, or none) and obtain tokens for
// themselves with the client credentials grant, over HTTP against real stores.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "handlers/oauth_httptest_support.h"
#include "jose/jws.h"
#include "jose/key.h"
#include "models/api_error.h"
#include "models/inputs.h"
#include "services/client_assertions.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;

// The issuer the app is started with, and the token endpoint below it. Either one is taken as the
// audience of an assertion, so both must agree with the issuer_url that WithIssuer sets.
constexpr const char* kIssuer = "https://id.test";
constexpr const char* kTokenEndpoint = "https://id.test/oauth/token";

// Without an issuer the service refuses to create a private_key_jwt client, so the fixture could
// not set up its signed client; MachineClientsNoIssuerTest shows that refusal.
AppOptions WithIssuer() {
  AppOptions o = ManySignIns();
  o.issuer_url = kIssuer;
  return o;
}

// Builds a key set from pairs of kid and key, in the order given. That order and the serialized
// form matter to AdministrationChecksMethodsKeysAndScopes, which compares the string with what the
// administration shows.
std::string JWKSOf(const std::vector<std::pair<std::string, jose::Key>>& keys) {
  boost::json::array list;
  for (const auto& [kid, key] : keys) list.push_back(key.PublicJWK(kid));
  return boost::json::serialize(boost::json::object{{"keys", list}});
}

// Whole seconds since the epoch, the unit of the iat, nbf and exp claims.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The claims of a good assertion of client; tests change one at a time.
boost::json::object AssertionClaims(const std::string& client, const std::string& jti) {
  // The 60 seconds of life stay well below the five minutes an assertion may last. The caller
  // passes the jti because a jti that was accepted once is refused the next time.
  return {{"iss", client}, {"sub", client},    {"aud", kTokenEndpoint},
          {"jti", jti},    {"iat", UnixNow()}, {"exp", UnixNow() + 60}};
}

// A failure to sign is recorded and yields an empty string, so the test goes on and fails at its
// request as well. The claims are signed as they stand, which lets tests sign bad ones.
std::string Sign(const jose::Key& key, const std::string& kid, const boost::json::object& claims) {
  auto jwt = jose::SignJWT(key, kid, claims);
  EXPECT_TRUE(jwt.has_value());
  return jwt.value_or("");
}

// No client_id is added: the service finds the client from the assertion itself. Tests that want a
// client_id beside it pass one as an extra field.
Fields AssertionFields(const std::string& assertion) {
  return {{"client_assertion_type", std::string(services::kJWTBearerAssertionType)}, {"client_assertion", assertion}};
}

// Holds a running app, a key for each signing algorithm and one client for each way to
// authenticate. SetUp creates the clients through the service, then tests send requests with Token
// and SignedToken and look at the answers, the access tokens and Redis. GoogleTest builds a new
// fixture for each test, so changes to members such as the jti counter do not carry over.
class MachineClientsTest : public ::testing::Test {
 protected:
  // The keys come first because the signed client registers their public halves. The key stranger_
  // is registered with no client, so what it signs must be refused.
  void SetUp() override {
    rsa_ = *jose::Key::Generate(jose::Algorithm::RS256);
    ec_ = *jose::Key::Generate(jose::Algorithm::ES256);
    ed_ = *jose::Key::Generate(jose::Algorithm::EdDSA);
    stranger_ = *jose::Key::Generate(jose::Algorithm::ES256);
    // Two scopes, so that a request without a scope can be told from one that asks for
    // billing:read alone.
    basic_ = Create(R"({"client_id":"basic","name":"Basic","token_endpoint_auth_method":"client_secret_basic",)"
                    R"("grant_types":["client_credentials"],"scopes":["billing:read","billing:write"]})");
    post_ = Create(R"({"client_id":"post","name":"Post","token_endpoint_auth_method":"client_secret_post",)"
                   R"("grant_types":["client_credentials"],"scopes":["billing:read"]})");
    // This client has both grants and one scope of each kind: billing:read, which it can hold for
    // itself, and profile:read, which needs a user. The scope test and the code flow test both
    // rely on that mix.
    boost::json::object jwt = boost::json::parse(R"({"client_id":"jwt","name":"Signed",)"
                                                 R"("token_endpoint_auth_method":"private_key_jwt",)"
                                                 R"("grant_types":["client_credentials","authorization_code"],)"
                                                 R"("redirect_uris":["https://app.test/cb"],)"
                                                 R"("scopes":["billing:read","profile:read"]})")
                                  .as_object();
    // Parsed back into a JSON value so that jwks nests as an object in the body; assigning the
    // string would make it a quoted string. The kids r1, e1 and d1 are the ones tests must sign
    // under.
    jwt["jwks"] = boost::json::parse(JWKSOf({{"r1", rsa_}, {"e1", ec_}, {"d1", ed_}}));
    jwt_ = Create(boost::json::serialize(jwt));
    // It has no client credentials grant, so even when it is accepted by its client_id the token
    // request ends in 400.
    none_ = Create(R"({"client_id":"spa","name":"SPA","token_endpoint_auth_method":"none",)"
                   R"("grant_types":["authorization_code"],"redirect_uris":["https://app.test/cb"]})");
    // A client from before methods were kept: a secret either way.
    legacy_ = app_.CreateClient("legacy", "legacy-secret", false);
  }

  // Takes the JSON through the same binding and service call that the administration test uses, so
  // the clients pass the same checks. It returns a value, and GoogleTest's ASSERT macros need a
  // void function, hence EXPECT and an empty client on failure.
  services::CreatedClient Create(const std::string& body) {
    auto input = models::BindClientCreateInput(body);
    EXPECT_TRUE(input.has_value()) << body;
    auto created = app_.svc().CreateClient("operator", *input);
    EXPECT_TRUE(created.has_value()) << body << ": " << (created ? "" : ErrorText(created.error()));
    return created.value_or(services::CreatedClient{});
  }

  // Asks for a client credentials token with whatever credentials the caller put in the form or
  // the headers. The fields are a copy, so adding grant_type leaves the caller's list alone. Flows
  // with another grant_type must call PostForm directly.
  HttpResult Token(Fields fields, Headers headers = {}) {
    fields.insert(fields.begin(), {"grant_type", "client_credentials"});
    return PostForm(app_, "/oauth/token", fields, headers);
  }

  // Adds the extra fields after the assertion, for example a scope or a client_id that agrees or
  // conflicts with it.
  HttpResult SignedToken(const std::string& assertion, Fields extra = {}) {
    Fields f = AssertionFields(assertion);
    f.insert(f.end(), extra.begin(), extra.end());
    return Token(f);
  }

  // Counts up before use, so the first value in a test is "jti-1". Assertions that should be
  // accepted need a new value each, or they fail as replays.
  std::string FreshJTI() { return "jti-" + std::to_string(++jtis_); }

  TestApp app_{WithIssuer()};
  // The members need some key before SetUp runs, so one is generated and copied to the rest.
  // Initializers run in the order of declaration, so rsa_ must stay above the members that copy
  // it.
  jose::Key rsa_ = *jose::Key::Generate(jose::Algorithm::EdDSA);
  jose::Key ec_ = rsa_;
  jose::Key ed_ = rsa_;
  jose::Key stranger_ = rsa_;
  services::CreatedClient basic_, post_, jwt_, none_;
  TestClient legacy_;
  int jtis_ = 0;
};

// Each client is accepted only by the method it registered. A public client
// that authenticates is refused the grant (400), one that does not is 401.
TEST_F(MachineClientsTest, OnlyTheRegisteredMethodAuthenticates) {
  const std::string basicSecret = basic_.Secret;
  const std::string postSecret = post_.Secret;
  // The status also picks the error body to expect: 400 stands for unauthorized_client and 401 for
  // invalid_client.
  struct Case {
    std::string name;
    Fields form;
    Headers headers;
    int status;
  };
  // Several rows send the right secret in the wrong place: "basic" is accepted in the header and
  // gets 401 in the form, "post" the other way round. The legacy rows expect 400, which shows that
  // the secret was accepted both ways and that just the grant was missing. The legacy assertion is
  // signed with a key that belongs to the signed client, not to the legacy one.
  const std::vector<Case> cases = {
      {"basic by Basic", {}, {TestApp::Basic("basic", basicSecret)}, 200},
      {"basic in the form", {{"client_id", "basic"}, {"client_secret", basicSecret}}, {}, 401},
      {"basic with a wrong secret", {}, {TestApp::Basic("basic", "wrong")}, 401},
      {"post in the form", {{"client_id", "post"}, {"client_secret", postSecret}}, {}, 200},
      {"post by Basic", {}, {TestApp::Basic("post", postSecret)}, 401},
      {"post without its secret", {{"client_id", "post"}}, {}, 401},
      {"signed client with a secret", {{"client_id", "jwt"}, {"client_secret", "anything"}}, {}, 401},
      {"signed client by Basic", {}, {TestApp::Basic("jwt", "")}, 401},
      {"signed client with its id alone", {{"client_id", "jwt"}}, {}, 401},
      {"public client with its id", {{"client_id", "spa"}}, {}, 400},
      {"public client with a secret", {{"client_id", "spa"}, {"client_secret", "x"}}, {}, 401},
      {"public client by Basic", {}, {TestApp::Basic("spa", "")}, 401},
      {"legacy client by Basic, no grant", {}, {TestApp::Basic("legacy", "legacy-secret")}, 400},
      {"legacy client in the form, no grant", {{"client_id", "legacy"}, {"client_secret", "legacy-secret"}}, {}, 400},
      {"legacy client with an assertion", AssertionFields(Sign(ec_, "e1", AssertionClaims("legacy", "l-1"))), {}, 401},
      {"no client at all", {}, {}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = Token(c.form, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A 200 is checked by its status alone here; ClientTokenActsForNoUser looks into the answer.
    if (c.status == 400) {
      ExpectOAuthError(r, 400, OAuthError("unauthorized_client", "Client not authorized"));
    } else if (c.status == 401) {
      ExpectOAuthError(r, 401, InvalidClientBody());
    }
  }
}

TEST_F(MachineClientsTest, AssertionsAreCheckedAndTakenOnce) {
  for (const auto& [kid, key] :
       std::vector<std::pair<std::string, jose::Key>>{{"r1", rsa_}, {"e1", ec_}, {"d1", ed_}}) {
    SCOPED_TRACE(kid);
    // One round for each algorithm, RS256, ES256 and EdDSA, with the kid the key was registered
    // under. The first round uses "jti-1", which the Redis checks at the end look up.
    HttpResult r = SignedToken(Sign(key, kid, AssertionClaims("jwt", FreshJTI())));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // The issuer is an audience too, also as one of several; client_id may
  // stand beside the assertion when it names the same client.
  auto withIssuer = AssertionClaims("jwt", FreshJTI());
  // One audience that is foreign does no harm as long as another in the list names this service.
  withIssuer["aud"] = boost::json::array{"https://elsewhere.test", kIssuer};
  EXPECT_EQ(SignedToken(Sign(ec_, "e1", withIssuer), {{"client_id", "jwt"}}).status, 200);

  // Kept in a variable so that the second request sends the very same assertion. The first one
  // takes its jti, and the second is refused although it has not expired.
  const std::string once = Sign(ec_, "e1", AssertionClaims("jwt", FreshJTI()));
  EXPECT_EQ(SignedToken(once).status, 200);
  ExpectOAuthError(SignedToken(once), 401, InvalidClientBody());

  // Signs good claims with one of them replaced, or removed when the value is null. The key, the
  // kid and the jti are good, so a refusal can be put down to the changed claim.
  auto changed = [&](const char* claim, boost::json::value v) {
    auto claims = AssertionClaims("jwt", FreshJTI());
    if (v.is_null()) {
      claims.erase(claim);
    } else {
      claims[claim] = v;
    }
    return Sign(ec_, "e1", claims);
  };
  struct Case {
    std::string name;
    std::string assertion;
    Fields extra;
  };
  // The whole table is signed before the first request, so the times count from here. An exp one
  // second past is refused, and now + 400 exceeds the limit of 300 seconds. The kid rows show that
  // a kid must fit the key that signed: ec_ is registered, but under "e1" and not "r1". Cutting to
  // 60 characters removes the signature, since the encoded claims alone are longer than that.
  const std::vector<Case> cases = {
      {"expired", changed("exp", UnixNow() - 1), {}},
      {"valid for more than five minutes", changed("exp", UnixNow() + 400), {}},
      {"without exp", changed("exp", nullptr), {}},
      {"not yet valid", changed("nbf", UnixNow() + 120), {}},
      {"issued in the future", changed("iat", UnixNow() + 120), {}},
      {"for another audience", changed("aud", "https://other.test/oauth/token"), {}},
      {"without audience", changed("aud", nullptr), {}},
      {"without jti", changed("jti", nullptr), {}},
      {"iss of another client", changed("iss", "basic"), {}},
      {"sub of another client", changed("sub", "basic"), {}},
      {"signed by an unregistered key", Sign(stranger_, "e1", AssertionClaims("jwt", FreshJTI())), {}},
      {"unregistered key without kid", Sign(stranger_, "", AssertionClaims("jwt", FreshJTI())), {}},
      {"kid of another registered key", Sign(ec_, "r1", AssertionClaims("jwt", FreshJTI())), {}},
      {"signature cut", Sign(ec_, "e1", AssertionClaims("jwt", FreshJTI())).substr(0, 60), {}},
      {"unsigned",
       *jose::SignCompact(ec_, R"({"alg":"none"})", boost::json::serialize(AssertionClaims("jwt", "n"))),
       {}},
      {"client_id of another client", Sign(ec_, "e1", AssertionClaims("jwt", FreshJTI())), {{"client_id", "basic"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal has the same status and body, so the client is not told which check failed.
    ExpectOAuthError(SignedToken(c.assertion, c.extra), 401, InvalidClientBody());
  }
  // The wrong assertion type refuses a good assertion.
  Fields wrongType{{"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:saml2-bearer"},
                   {"client_assertion", Sign(ec_, "e1", AssertionClaims("jwt", FreshJTI()))}};
  ExpectOAuthError(Token(wrongType), 401, InvalidClientBody());
  // A taken jti is kept in Redis as its digest, no longer than the assertion lives.
  EXPECT_EQ(app_.redis().Do({"EXISTS", services::ClientAssertionKey(jwt_.Client.ID, "jti-1")})->integer, 1);
  // PTTL counts in milliseconds, and the assertion was made to live 60 seconds, so at most 60000
  // can remain.
  EXPECT_LE(app_.redis().Do({"PTTL", services::ClientAssertionKey(jwt_.Client.ID, "jti-1")})->integer, 60000);
}

// Follows a token from issue through introspection and the account API to its revocation, then a
// second one to the client's deactivation. The order matters: introspection must see the first
// token alive, and deactivation comes last because it ends the client's access.
TEST_F(MachineClientsTest, ClientTokenActsForNoUser) {
  HttpResult r = Token({}, {TestApp::Basic("basic", basic_.Secret)});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("cache-control").value_or(""), "no-store");
  auto pair = r.JSON().as_object();
  // No refresh token, the client's own scopes.
  std::vector<std::string> keys;
  for (const auto& kv : pair) keys.emplace_back(kv.key());
  // The exact list proves that refresh_token is absent, and it also fixes the order of the
  // members.
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "token_type", "expires_in", "scope"}));
  // The request named no scope, so the client gets both of its registered scopes, in the order
  // they were registered.
  EXPECT_EQ(Text(pair, "scope"), "billing:read billing:write");
  const std::string token = Text(pair, "access_token");

  // Introspection by another client that proves who it is.
  const std::int64_t before = UnixNow();
  // The legacy client asks about a token that was issued to "basic", so introspection is not
  // limited to a client's own tokens.
  HttpResult in = PostForm(app_, "/oauth/introspect", {{"token", token}}, {TestApp::Basic("legacy", "legacy-secret")});
  ASSERT_EQ(in.status, 200) << in.body;
  auto o = in.JSON().as_object();
  std::vector<std::string> members;
  for (const auto& kv : o) members.emplace_back(kv.key());
  EXPECT_EQ(members, (std::vector<std::string>{"active", "client_id", "scope", "exp", "iat", "token_type", "sub"}));
  EXPECT_EQ(o.at("active").as_bool(), true);
  EXPECT_EQ(Text(o, "client_id"), "basic");
  // There is no user to name, so the subject is the client itself and equals client_id.
  EXPECT_EQ(Text(o, "sub"), "basic");
  EXPECT_EQ(Text(o, "scope"), "billing:read billing:write");
  EXPECT_EQ(Text(o, "token_type"), "Bearer");
  // The token was issued just before the clock was read; five seconds of slack keep a slow run
  // from failing.
  EXPECT_NEAR(static_cast<double>(o.at("iat").as_int64()), static_cast<double>(before), 5);
  // A client token lives 24 hours, 86400 seconds.
  EXPECT_EQ(o.at("exp").as_int64() - o.at("iat").as_int64(), 24 * 3600);

  // The account API refuses it, whatever scope it names.
  HttpResult me = app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(token)});
  // The status is 403 and not 401 because the token is valid; it just has no user behind it.
  EXPECT_EQ(me.status, 403);
  EXPECT_EQ(me.body,
            R"({"message":"This token was issued to a client for itself and acts for no user","error":"forbidden"})");
  EXPECT_EQ(app_.Request("GET", "/api/v1/admin/clients", "", {TestApp::Bearer(token)}).status, 403);

  // The client revokes it; so does its deactivation for a second one.
  EXPECT_EQ(PostForm(app_, "/oauth/revoke", {{"token", token}}, {TestApp::Basic("basic", basic_.Secret)}).status, 200);
  // Asks the service directly, since the answer to a revocation has status 200 even when nothing
  // was revoked.
  EXPECT_FALSE(app_.svc().ValidateAccessToken(token).has_value());
  // The first token is gone by now, so deactivation needs another. Asking for one scope of two
  // also shows that the grant can be narrowed.
  HttpResult second = Token({{"scope", "billing:read"}}, {TestApp::Basic("basic", basic_.Secret)});
  ASSERT_EQ(second.status, 200);
  const std::string token2 = Text(second.JSON().as_object(), "access_token");
  EXPECT_EQ(Text(second.JSON().as_object(), "scope"), "billing:read");
  models::ClientUpdateInput off;
  off.IsActive = false;
  ASSERT_TRUE(app_.svc().UpdateClient("operator", "basic", off).has_value());
  // Deactivating the client ends a token that was already issued, without waiting for its expiry.
  EXPECT_FALSE(app_.svc().ValidateAccessToken(token2).has_value());
}

// Uses the signed client, which holds billing:read and profile:read. With no scope in the request
// it gets billing:read alone, because profile:read concerns a user's account; asking for
// profile:read by name is an error.
TEST_F(MachineClientsTest, ScopesOfTheGrant) {
  const std::string invalidScope = OAuthError("invalid_scope", "The requested scope is not allowed for this client");
  struct Case {
    std::string name;
    std::string scope;
    int status;
    std::string want;  // the scope granted, or the error body
  };
  // One bad scope refuses the whole request: "billing:read billing:write" is not cut down to the
  // part the client holds.
  const std::vector<Case> cases = {
      {"all of its own without a user", "", 200, "billing:read"},
      {"one of its own", "billing:read", 200, "billing:read"},
      {"an account scope it holds", "profile:read", 400, invalidScope},
      {"openid", "openid", 400, invalidScope},
      {"one it does not hold", "billing:write", 400, invalidScope},
      {"one of its own and one not", "billing:read billing:write", 400, invalidScope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop because each request needs a jti that was not taken before.
    Fields f = AssertionFields(Sign(ed_, "d1", AssertionClaims("jwt", FreshJTI())));
    // An empty scope in the table means that the parameter is left out, not sent empty.
    if (!c.scope.empty()) f.emplace_back("scope", c.scope);
    HttpResult r = Token(f);
    if (c.status == 200) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(Text(r.JSON().as_object(), "scope"), c.want);
    } else {
      ExpectOAuthError(r, c.status, c.want);
    }
  }
}

// The same methods hold at revocation and introspection.
TEST_F(MachineClientsTest, RevocationAndIntrospectionTakeTheRegisteredMethod) {
  // The token that the calls below ask about and finally revoke.
  HttpResult issued = SignedToken(Sign(ec_, "e1", AssertionClaims("jwt", FreshJTI())));
  ASSERT_EQ(issued.status, 200);
  const std::string token = Text(issued.JSON().as_object(), "access_token");

  // Puts the token in front of the caller's credentials. The assertions still name the token
  // endpoint as their audience, and introspection accepts that.
  auto introspect = [&](Fields f, Headers h = {}) {
    f.insert(f.begin(), {"token", token});
    return PostForm(app_, "/oauth/introspect", f, h);
  };
  EXPECT_EQ(introspect(AssertionFields(Sign(ec_, "e1", AssertionClaims("jwt", FreshJTI())))).status, 200);
  // Sends the registered method, then the same secret by Basic: the secret is right both times,
  // but just the form is accepted.
  EXPECT_EQ(introspect({{"client_id", "post"}, {"client_secret", post_.Secret}}).status, 200);
  EXPECT_EQ(introspect({}, {TestApp::Basic("post", post_.Secret)}).status, 401);
  // A legacy client keeps to HTTP Basic there, a public one is refused.
  EXPECT_EQ(introspect({{"client_id", "legacy"}, {"client_secret", "legacy-secret"}}).status, 401);
  // The token endpoint lets a public client get by with its client_id; introspection does not.
  EXPECT_EQ(introspect({{"client_id", "spa"}}).status, 401);
  // Introspection takes the jti as the token endpoint does. The same assertion serves again below,
  // to show that it is refused at revocation too.
  const std::string replayed = Sign(ec_, "e1", AssertionClaims("jwt", FreshJTI()));
  EXPECT_EQ(introspect(AssertionFields(replayed)).status, 200);
  EXPECT_EQ(introspect(AssertionFields(replayed)).status, 401);

  // Revocation with a refused assertion leaves the token; with a good one it ends.
  Fields revoke = AssertionFields(replayed);
  revoke.emplace_back("token", token);
  // The status is 200 although the assertion was refused, so it says nothing about the outcome.
  // The next line checks that the token still works.
  EXPECT_EQ(PostForm(app_, "/oauth/revoke", revoke).status, 200);
  EXPECT_TRUE(app_.svc().ValidateAccessToken(token).has_value());
  // Signed with the RSA key, while the token was obtained with the P-256 one: the keys of a client
  // are interchangeable.
  revoke = AssertionFields(Sign(rsa_, "r1", AssertionClaims("jwt", FreshJTI())));
  revoke.emplace_back("token", token);
  EXPECT_EQ(PostForm(app_, "/oauth/revoke", revoke).status, 200);
  EXPECT_FALSE(app_.svc().ValidateAccessToken(token).has_value());
}

// A signed client runs the code flow like any other, proving itself at the
// exchange and the refresh with fresh assertions.
TEST_F(MachineClientsTest, SignedClientExchangesACode) {
  // Each step feeds the next: the authorization gives a session, the login in it an approval
  // token, and the approval a redirect that carries the code.
  app_.CreateUser("ada@example.test", "correct horse");
  Pkce pkce = NewPkce();
  std::string session = Authorize(app_, "jwt", "https://app.test/cb", "profile:read", "", pkce);
  std::string approval = ApprovalToken(Login(app_, session, "ada@example.test", "correct horse"));
  std::string code = QueryValue(RedirectURL(Approve(app_, session, approval, true)), "code");
  ASSERT_FALSE(code.empty());
  // Token is not used here because it would add grant_type client_credentials to the form.
  Fields f = AssertionFields(Sign(ec_, "e1", AssertionClaims("jwt", FreshJTI())));
  for (auto kv : Fields{{"grant_type", "authorization_code"},
                        {"code", code},
                        {"redirect_uri", "https://app.test/cb"},
                        {"code_verifier", pkce.verifier}}) {
    f.push_back(kv);
  }
  HttpResult r = PostForm(app_, "/oauth/token", f);
  ASSERT_EQ(r.status, 200) << r.body;
  // A second assertion with its own jti, since the exchange took the first. It is signed by
  // another registered key, which shows that a refresh is not bound to the key used at the
  // exchange.
  Fields refresh = AssertionFields(Sign(ed_, "d1", AssertionClaims("jwt", FreshJTI())));
  refresh.emplace_back("grant_type", "refresh_token");
  refresh.emplace_back("refresh_token", Text(r.JSON().as_object(), "refresh_token"));
  EXPECT_EQ(PostForm(app_, "/oauth/token", refresh).status, 200);
}

// First come client definitions that must be refused with an exact message, then changes to
// existing clients, then what the administration shows. The last part depends on the key change
// before it.
TEST_F(MachineClientsTest, AdministrationChecksMethodsKeysAndScopes) {
  // The body is compared as a string, so message must come before error.
  auto bad = [](const std::string& message) {
    return boost::json::serialize(boost::json::object{{"message", message}, {"error", "bad_request"}});
  };
  const std::string ecKeys = JWKSOf({{"k", ec_}});
  // A valid public key with the private member d added. Nothing else is wrong with it, so the
  // refusal must be about that member.
  auto privateJWK = [&] {
    auto key = *jose::Key::Generate(jose::Algorithm::ES256);
    auto jwk = key.PublicJWK("p");
    jwk["d"] = "AAAA";
    return boost::json::serialize(boost::json::object{{"keys", boost::json::array{jwk}}});
  }();
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // The scope rows mark the limits of what a client may register beyond the account scopes. SetUp
  // registers billing:write without trouble, while profile:write has the same shape and is refused
  // because it begins like an account scope.
  const std::vector<Case> cases = {
      {"unknown method", R"({"name":"A","token_endpoint_auth_method":"tls_client_auth"})",
       R"(token_endpoint_auth_method: "tls_client_auth" is not one of client_secret_basic, client_secret_post, )"
       R"(private_key_jwt, none)"},
      {"signed without keys", R"({"name":"A","token_endpoint_auth_method":"private_key_jwt"})",
       "jwks is required with private_key_jwt"},
      {"a public client with a secret method",
       R"({"name":"A","public":true,"token_endpoint_auth_method":"client_secret_post"})",
       R"(token_endpoint_auth_method: "client_secret_post" needs a client secret, and a public client has none)"},
      {"keys that are no set", R"({"name":"A","jwks":{"kty":"EC"}})", "jwks must hold 1 to 10 keys in its member keys"},
      {"a private key", R"({"name":"A","jwks":)" + privateJWK + "}",
       "jwks holds a private key; register only public keys"},
      {"a key of no kind", R"({"name":"A","jwks":{"keys":[{"kty":"oct","k":"AAAA"}]}})",
       "jwks holds a key that is not an RSA key of 2048 bits or more, a P-256 key or an Ed25519 key"},
      {"a kid twice",
       R"({"name":"A","jwks":{"keys":[)" + boost::json::serialize(ec_.PublicJWK("k")) + "," +
           boost::json::serialize(ec_.PublicJWK("k")) + "]}}",
       R"(jwks holds the kid "k" twice)"},
      {"client credentials for a public client", R"({"name":"A","public":true,"grant_types":["client_credentials"]})",
       R"(grant_types: "client_credentials" needs a client that authenticates, not a public one)"},
      {"an extra scope of one segment", R"({"name":"A","scopes":["billing"]})",
       R"(scopes: "billing" is not a scope of this service)"},
      {"an extra scope posing as an account one", R"({"name":"A","scopes":["profile:write"]})",
       R"(scopes: "profile:write" is not a scope of this service)"},
      {"an extra scope in capitals", R"({"name":"A","scopes":["Billing:read"]})",
       R"(scopes: "Billing:read" is not a scope of this service)"},
      {"an extra scope with an empty segment", R"({"name":"A","scopes":["billing::read"]})",
       R"(scopes: "billing::read" is not a scope of this service)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = models::BindClientCreateInput(c.body);
    // Binding accepts these bodies; the rules are applied by CreateClient. A case that fails here
    // would not test them.
    ASSERT_TRUE(input.has_value());
    auto created = app_.svc().CreateClient("operator", *input);
    ASSERT_FALSE(created.has_value());
    const auto* api = models::AsAPIErrorRecord(created.error());
    // The error may be of another kind, which gives a null pointer, so this must stop the test
    // before the pointer is used.
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->JSON(), bad(c.message));
  }
  // Changes: a secret method needs a stored secret, none its absence.
  models::ClientUpdateInput toBasic;
  // The signed client proves itself with keys and has no stored secret, so it cannot move to a
  // method that needs one.
  toBasic.TokenEndpointAuthMethod = "client_secret_basic";
  auto refused = app_.svc().UpdateClient("operator", "jwt", toBasic);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(models::AsAPIErrorRecord(refused.error())->Message(),
            R"(token_endpoint_auth_method: "client_secret_basic" needs a client secret)");
  models::ClientUpdateInput toPost;
  // This client keeps the secret it was created with. After the change that secret works in the
  // form and no longer by Basic.
  toPost.TokenEndpointAuthMethod = "client_secret_post";
  ASSERT_TRUE(app_.svc().UpdateClient("operator", "basic", toPost).has_value());
  EXPECT_EQ(Token({{"client_id", "basic"}, {"client_secret", basic_.Secret}}).status, 200);
  EXPECT_EQ(Token({}, {TestApp::Basic("basic", basic_.Secret)}).status, 401);
  // New keys replace the old ones at once.
  models::ClientUpdateInput newKeys;
  // Replaces the whole set. The key ec_ was registered as "e1" before and is now "k", and the keys
  // r1 and d1 are gone.
  newKeys.JWKS = ecKeys;
  ASSERT_TRUE(app_.svc().UpdateClient("operator", "jwt", newKeys).has_value());
  EXPECT_EQ(SignedToken(Sign(ed_, "d1", AssertionClaims("jwt", FreshJTI()))).status, 401);
  EXPECT_EQ(SignedToken(Sign(ec_, "k", AssertionClaims("jwt", FreshJTI()))).status, 200);

  // The administration shows the method and the keys of clients that have
  // them, and nothing new for the others.
  auto shown = models::AdminJSON(*app_.svc().GetClient("jwt")).as_object();
  EXPECT_EQ(Text(shown, "token_endpoint_auth_method"), "private_key_jwt");
  // These are the keys set by the update above, not the three from SetUp.
  EXPECT_EQ(boost::json::serialize(shown.at("jwks")), ecKeys);
  auto legacy = models::AdminJSON(*app_.svc().GetClient("legacy")).as_object();
  // The members are left out altogether, not shown as null or empty.
  EXPECT_FALSE(legacy.contains("token_endpoint_auth_method"));
  EXPECT_FALSE(legacy.contains("jwks"));
}

// Without an issuer no assertion can name the service, so none is taken.
TEST(MachineClientsNoIssuerTest, SignedClientsNeedAnIssuer) {
  // Default options, with no issuer set.
  TestApp app;
  auto input = models::BindClientCreateInput(
      R"({"name":"A","token_endpoint_auth_method":"private_key_jwt","jwks":{"keys":[]}})");
  ASSERT_TRUE(input.has_value());
  // A set with a good key replaces the empty one from the body, so the missing issuer is what is
  // left to refuse.
  input->JWKS = JWKSOf({{"k", *jose::Key::Generate(jose::Algorithm::ES256)}});
  auto created = app.svc().CreateClient("operator", *input);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(models::AsAPIErrorRecord(created.error())->Message(),
            R"(token_endpoint_auth_method: "private_key_jwt" needs the ISSUER_URL setting)");
}

}  // namespace
}  // namespace latchkey::testing
