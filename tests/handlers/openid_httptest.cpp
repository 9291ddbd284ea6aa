// The OpenID Connect provider over HTTP: ID tokens in the code and refresh
// answers, checked against the published key set as a relying party checks
// them, UserInfo, discovery, and what an openid request gets without an
// issuer. Requests without openid keep their answers (the other suites).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/json.hpp>

#include "handlers/oauth_httptest_support.h"
#include "jose/jws.h"
#include "services/helpers.h"
#include "support/app.h"
#include "util/base64url.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;

// Issuer the provider is set up with, compared as text with the iss claim and as the prefix of
// discovery addresses. The tests themselves send requests to the local app, not to this host.
constexpr const char* kIssuer = "https://id.latchkey.test";
constexpr const char* kOpenIDScopes = "openid profile email";

// ManySignIns() with an issuer added. The issuer is what turns OpenID Connect on: the last test
// runs an app without one and gets 404 from the same endpoints.
AppOptions Provider() {
  AppOptions o = ManySignIns();
  o.issuer_url = kIssuer;
  return o;
}

// Result of VerifyIDToken. The header is filled before the signature is checked, the claims only
// after it verified, so on failure claims stays empty and a later at() on it throws.
struct Verified {
  boost::json::object header;
  boost::json::object claims;
};

// What a relying party does with an ID token: find the key by kid in the
// key set the service publishes, verify, read the claims.
Verified VerifyIDToken(TestApp& app, const std::string& token) {
  Verified out;
  auto header = Base64URLDecode(token.substr(0, token.find('.')));
  EXPECT_TRUE(header.has_value());
  // EXPECT_TRUE above does not stop the function, so this return keeps the empty optional from
  // being dereferenced below.
  if (!header) return out;
  out.header = boost::json::parse(*header).as_object();
  // The key set is fetched anew on each call. The rotation test depends on that: it verifies the
  // same token again after the set has changed.
  HttpResult set = app.Request("GET", "/.well-known/jwks.json");
  EXPECT_EQ(set.status, 200);
  // Held in a local because the loop walks a reference into this value, which has to outlive it.
  const boost::json::value keys = set.JSON();
  for (const auto& k : keys.at("keys").as_array()) {
    if (k.at("kid") != out.header.at("kid")) continue;
    auto key = jose::Key::FromJWK(k.as_object());
    EXPECT_TRUE(key.has_value());
    // The claims are taken from the payload that verification returns, not cut out of the token
    // here, so what the tests read is what the signature covers.
    auto verified = jose::VerifyCompact(*key, token);
    EXPECT_TRUE(verified.has_value()) << "signature";
    if (verified) out.claims = boost::json::parse(verified->payload).as_object();
    return out;
  }
  // Records the failure and carries on; the caller gets the header with empty claims.
  ADD_FAILURE() << "no published key has the token's kid";
  return out;
}

// The left half of the access token's digest: SHA-512 for EdDSA, else
// SHA-256.
std::string AccessTokenHash(const std::string& access_token, const std::string& alg = "RS256") {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest runs over the token text as the client received it. ES256 falls into the SHA-256
  // branch together with RS256.
  EVP_Digest(access_token.data(), access_token.size(), digest, &len, alg == "EdDSA" ? EVP_sha512() : EVP_sha256(),
             nullptr);
  // len is the digest's real length, so half of it fits both cases: 32 bytes of SHA-256 give 16,
  // 64 bytes of SHA-512 give 32.
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), len / 2));
}

// Runs authlib_check.py on input; its exit status and output.
std::pair<int, std::string> RunAuthlib(const boost::json::object& input) {
  // The process id keeps test processes that run side by side off each other's file. Calls within
  // one process run in turn and can reuse the name.
  const std::string in = ::testing::TempDir() + "authlib-" + std::to_string(::getpid()) + ".json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it for reading.
  std::ofstream(in) << boost::json::serialize(input);
  // Standard error is joined to the output, so a failing assertion can print what Python
  // complained about.
  const std::string cmd = "/usr/bin/python3 " LATCHKEY_SOURCE_DIR "/tests/handlers/authlib_check.py < " + in + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen"};
  std::string out;
  char buf[4096];
  // Reads until end of file before pclose, so the child cannot get stuck writing to a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose gives a wait status, not the bare exit code: on Linux an exit with 1 reads as 256.
  // Compare it with 0 only.
  const int status = ::pclose(p);
  std::remove(in.c_str());
  return {status, out};
}

// GoogleTest builds a new fixture for each test, so the app, the client and the user are fresh
// every time, and a changed algorithm or a revoked key does not reach the next test.
class OpenIDTest : public ::testing::Test {
 protected:
  // The client's scope list matters to the tests: auth:register is left out, which the
  // invalid_scope case needs, and profile:read is there to get tokens without openid.
  OpenIDTest()
      : app_(Provider()),
        client_(app_.CreateClient("rp", "rp secret", true, {"https://app.test/cb"},
                                  {"openid", "profile", "email", "offline_access", "profile:read"})),
        user_(app_.CreateUser("ada@example.test", "correct horse")) {}

  // Authorize (GET or POST) with a nonce, sign in, exchange: the token answer.
  boost::json::object SignIn(const std::string& scope, const std::string& nonce, bool by_post = false) {
    // One PKCE pair serves the whole flow: its challenge goes into the authorization request, and
    // the pair travels in IssuedCode to the exchange.
    Pkce pkce = NewPkce();
    // Prompt, max_age and ui_locales go along with every sign-in, so each test also shows that a
    // request carrying them is accepted. An empty nonce argument still adds its field to the list.
    Fields params{{"client_id", "rp"},
                  {"redirect_uri", "https://app.test/cb"},
                  {"code_challenge", pkce.challenge},
                  {"scope", scope},
                  {"state", "s1"},
                  {"nonce", nonce},
                  {"prompt", "consent"},
                  {"max_age", "10000"},
                  {"ui_locales", "de"}};
    HttpResult authorized =
        by_post ? PostForm(app_, "/oauth/authorize", params) : app_.Request("GET", AuthorizeTarget(params));
    // EXPECT instead of ASSERT, because GoogleTest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(authorized.status, 302) << authorized.body;
    // The first redirect carries a session parameter that names the pending request. Login
    // finishes it with the password, and the redirect that follows carries the code.
    const std::string session = QueryValue(authorized.Header("location").value_or(""), "session");
    IssuedCode code{QueryValue(RedirectURL(Login(app_, session, "ada@example.test", "correct horse")), "code"),
                    "https://app.test/cb", pkce};
    HttpResult r = Exchange(app_, code, "rp", "rp secret");
    EXPECT_EQ(r.status, 200) << r.body;
    // A failed exchange has been recorded above; the empty object lets the caller go on to its own
    // checks.
    return r.status == 200 ? r.JSON().as_object() : boost::json::object{};
  }

  // Declared first because client_ and user_ are initialised by calls on app_, and members are
  // built in the order of declaration.
  TestApp app_;
  TestClient client_;
  models::User user_;
};

TEST_F(OpenIDTest, TheCodeAndEveryRefreshAnswerAnIDTokenThatVerifiesAgainstTheKeySet) {
  boost::json::object answer = SignIn(kOpenIDScopes, "n-0S6_WzA2Mj");
  ASSERT_TRUE(answer.contains("id_token")) << boost::json::serialize(answer);
  Verified first = VerifyIDToken(app_, Text(answer, "id_token"));
  EXPECT_EQ(first.header.at("alg"), "RS256");
  EXPECT_EQ(first.header.at("typ"), "JWT");
  // Refers into first, which lives to the end of the test, so the refreshed claims further down
  // can be compared with these.
  const auto& c = first.claims;
  EXPECT_EQ(c.at("iss"), kIssuer);
  EXPECT_EQ(c.at("sub").as_string(), ToString(user_.ID));
  EXPECT_EQ(c.at("aud"), "rp");
  EXPECT_EQ(c.at("azp"), "rp");
  // Both times come from the same token, so the lifetime can be checked exactly: an iat of 1000
  // needs an exp of 4600.
  EXPECT_EQ(c.at("exp").as_int64() - c.at("iat").as_int64(), 3600);
  // Together with the next line this allows auth_time to lie up to 60 seconds before iat: for an
  // iat of 1000, anything from 940 to 1000.
  EXPECT_LE(c.at("auth_time").as_int64(), c.at("iat").as_int64());
  EXPECT_GE(c.at("auth_time").as_int64(), c.at("iat").as_int64() - 60);
  EXPECT_EQ(c.at("nonce"), "n-0S6_WzA2Mj");
  // Recomputed from the access token of the same answer, which ties the two tokens together.
  EXPECT_EQ(c.at("at_hash").as_string(), AccessTokenHash(Text(answer, "access_token")));
  EXPECT_EQ(boost::json::serialize(c.at("amr")), R"(["pwd"])");
  EXPECT_EQ(c.at("email"), "ada@example.test");
  EXPECT_EQ(c.at("email_verified"), false);
  EXPECT_TRUE(c.contains("name") && c.contains("given_name") && c.contains("family_name") && c.contains("updated_at"));

  // A refresh answers a fresh ID token of the same sign-in, without the nonce.
  HttpResult refreshed = Refresh(app_, Text(answer, "refresh_token"), "rp", "rp secret");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const boost::json::object again = refreshed.JSON().as_object();
  Verified second = VerifyIDToken(app_, Text(again, "id_token"));
  EXPECT_EQ(second.claims.at("sub"), c.at("sub"));
  EXPECT_EQ(second.claims.at("auth_time"), c.at("auth_time"));
  EXPECT_FALSE(second.claims.contains("nonce"));
  // The hash has to follow the new access token; one carried over from the first answer would fail
  // here.
  EXPECT_EQ(second.claims.at("at_hash").as_string(), AccessTokenHash(Text(again, "access_token")));
}

// Debian's python3-authlib, as a relying party would use it: the key by kid
// from the published set, the signature, iss, aud, exp and the nonce.
TEST_F(OpenIDTest, AuthlibValidatesTheIDTokenByItsKid) {
  boost::json::object answer = SignIn(kOpenIDScopes, "authlib-nonce");
  boost::json::object input{{"jwks", app_.Request("GET", "/.well-known/jwks.json").JSON()},
                            {"id_token", Text(answer, "id_token")},
                            {"issuer", kIssuer},
                            {"client_id", "rp"},
                            {"nonce", "authlib-nonce"}};
  auto [status, out] = RunAuthlib(input);
  // Must stop here on failure, since the output would then be an error text and parsing it as JSON
  // would throw.
  ASSERT_EQ(status, 0) << out;
  const boost::json::value claims = boost::json::parse(out);
  EXPECT_EQ(claims.at("sub").as_string(), ToString(user_.ID));
  EXPECT_EQ(claims.at("nonce"), "authlib-nonce");

  // A token of another audience is refused.
  input["client_id"] = "other";
  // Nothing but the expected client has changed since the accepted run: the token, key set, issuer
  // and nonce are the same.
  EXPECT_NE(RunAuthlib(input).first, 0);
}

// Each client's tokens come signed with the algorithm it chose, by a key of
// that algorithm in the key set, for this service and for Authlib alike.
TEST_F(OpenIDTest, EachClientGetsItsTokensSignedWithTheAlgorithmItChose) {
  for (const std::string alg : {"ES256", "EdDSA", "RS256"}) {
    SCOPED_TRACE(alg);
    // Written straight to the store while the app runs, so the next sign-in has to pick up the new
    // algorithm without a restart.
    app_.database().Exec("UPDATE oauth_clients SET id_token_signed_response_alg = '" + alg +
                         "' WHERE client_id = 'rp'");
    boost::json::object answer = SignIn(kOpenIDScopes, "n-" + alg);
    Verified v = VerifyIDToken(app_, Text(answer, "id_token"));
    EXPECT_EQ(v.header.at("alg").as_string(), alg);
    // The hash follows the signing algorithm: EdDSA expects 32 bytes of SHA-512, the other two 16
    // bytes of SHA-256.
    EXPECT_EQ(v.claims.at("at_hash").as_string(), AccessTokenHash(Text(answer, "access_token"), alg));
    auto [status, out] = RunAuthlib({{"jwks", app_.Request("GET", "/.well-known/jwks.json").JSON()},
                                     {"id_token", Text(answer, "id_token")},
                                     {"issuer", kIssuer},
                                     {"client_id", "rp"},
                                     {"nonce", "n-" + alg}});
    EXPECT_EQ(status, 0) << out;
    // A refresh keeps the client's algorithm.
    HttpResult refreshed = Refresh(app_, Text(answer, "refresh_token"), "rp", "rp secret");
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_EQ(VerifyIDToken(app_, Text(refreshed.JSON().as_object(), "id_token")).header.at("alg").as_string(), alg);
  }
}

// A relying party built on oauth4webapi (from npm, run with node):
// discovery, the code flow with PKCE and nonce, the ID token checked against
// the key set, UserInfo and a refresh with a new ID token.
TEST_F(OpenIDTest, OAuth4WebAPISignsInVerifiesAndRefreshes) {
  // The shell's command -v exits with a non-zero status when node is not on the path. The skip
  // leaves the test at once and reports it as skipped, not failed.
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed (scripts/setup installs it): the relying-party check cannot run";
  }
  const std::string dir = std::string(LATCHKEY_SOURCE_DIR) + "/tests/discovery";
  // The issuer's host is not where the app listens, so the script is given both: the issuer name
  // to expect and the loopback address to connect to.
  const std::string server = "http://127.0.0.1:" + std::to_string(app_.port());
  // The quotes keep values with a space, such as rp secret and correct horse, together as one
  // argument each.
  const std::string cmd = "node '" + dir + "/oidc_flow.mjs' '" + kIssuer + "' '" + server +
                          "' rp 'rp secret' https://app.test/cb ada@example.test 'correct horse' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  const std::string sub = ToString(user_.ID);
  // Compared byte for byte, with key order and final newline. Standard error is in the same
  // output, so even a stray warning from node fails the test.
  EXPECT_EQ(out, R"({"sub":")" + sub + R"(","nonce_matched":true,"email":"ada@example.test","userinfo_sub":")" + sub +
                     R"(","userinfo_email":"ada@example.test","refreshed_sub":")" + sub +
                     R"(","same_auth_time":true,"refreshed_nonce":null})"
                     "\n");
}

// A relying party built on openid-client (from npm, run with node):
// discovery, the code flow with PKCE and nonce, the ID token's signature
// against the key set, UserInfo, a refresh with a new ID token and the
// end-session address, for scopes in other orders too.
TEST_F(OpenIDTest, OpenIDClientSignsInVerifiesRefreshesAndSignsOut) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed (scripts/setup installs it): the relying-party check cannot run";
  }
  // The claims and userinfo fields hold serialized JSON arrays of names in alphabetical order,
  // compared as text with what the script reports.
  struct Case {
    std::string scope;
    std::string claims;
    std::string userinfo;
  };
  // The sign-in started a sign-in session: its families carry its sid.
  const std::string base = R"("at_hash","aud","auth_time","azp","exp","iat","iss","nonce","sid","sub")";
  // The last case shows that profile:read is a scope of its own: it brings no name claims, and
  // UserInfo answers sub alone.
  const Case cases[] = {
      {"openid email profile",
       R"(["amr","at_hash","aud","auth_time","azp","email","email_verified","exp","family_name","given_name","iat",)"
       R"("iss","name","nonce","sid","sub","updated_at"])",
       R"(["email","email_verified","family_name","given_name","name","sub","updated_at"])"},
      {"email openid",
       R"(["amr","at_hash","aud","auth_time","azp","email","email_verified","exp","iat","iss",)"
       R"("nonce","sid","sub"])",
       R"(["email","email_verified","sub"])"},
      {"profile:read openid", R"(["amr",)" + base + "]", R"(["sub"])"},
  };
  const std::string dir = std::string(LATCHKEY_SOURCE_DIR) + "/tests/discovery";
  const std::string server = "http://127.0.0.1:" + std::to_string(app_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    // The scope is quoted as well, since its spaces would otherwise split it into several
    // arguments.
    const std::string cmd = "node '" + dir + "/openid_client_flow.mjs' '" + kIssuer + "' '" + server +
                            "' rp 'rp secret' https://app.test/cb ada@example.test 'correct horse' '" + c.scope +
                            "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // Ends the test before the parse below, which would throw on an error text.
    ASSERT_EQ(::pclose(p), 0) << out;
    const boost::json::object seen = boost::json::parse(out).as_object();
    const std::string sub = ToString(user_.ID);
    EXPECT_EQ(seen.at("sub").as_string(), sub);
    EXPECT_EQ(seen.at("iss"), kIssuer);
    EXPECT_EQ(seen.at("nonce_matched"), true);
    EXPECT_EQ(boost::json::serialize(seen.at("claims")), c.claims);
    EXPECT_EQ(boost::json::serialize(seen.at("userinfo")), c.userinfo);
    EXPECT_EQ(seen.at("userinfo_sub").as_string(), sub);
    EXPECT_EQ(seen.at("refreshed_sub").as_string(), sub);
    EXPECT_EQ(seen.at("same_auth_time"), true);
    EXPECT_TRUE(seen.at("refreshed_nonce").is_null());
    // Anything but a string becomes an empty address, so the next check fails and prints the
    // output instead of as_string() throwing.
    const std::string end_session =
        seen.at("end_session").is_string() ? std::string(seen.at("end_session").as_string()) : "";
    EXPECT_TRUE(end_session.starts_with(std::string(kIssuer) + "/oauth/logout?")) << out;
    // Checked for presence only, because the token differs from run to run.
    EXPECT_FALSE(QueryValue(end_session, "id_token_hint").empty()) << end_session;
    EXPECT_EQ(QueryValue(end_session, "post_logout_redirect_uri"), "https://app.test/cb");
    EXPECT_EQ(QueryValue(end_session, "state"), "bye");
  }
}

// Keys change under clients that hold tokens: a rotation publishes the new
// key before it signs anything, tokens of the old key verify through the
// overlap, and a revoked key's tokens are refused while a key made for the
// purpose signs the next ones.
TEST_F(OpenIDTest, TokensOutliveARotationAndNotARevocation) {
  const std::string before = Text(SignIn(kOpenIDScopes, "r1"), "id_token");
  // Kept from before the rotation, as the later steps compare against this kid.
  const std::string old_kid = std::string(VerifyIDToken(app_, before).header.at("kid").as_string());
  auto rotated = app_.keys()->Rotate("operator");
  ASSERT_TRUE(rotated.has_value()) << ErrorText(rotated.error());
  // Only the first kid that Rotate returns is looked up in the published set.
  const std::string next_kid = rotated->front();
  const std::string keys = app_.Request("GET", "/.well-known/jwks.json").body;
  EXPECT_NE(keys.find(next_kid), std::string::npos) << "published before its first signature";
  const std::string during = Text(SignIn(kOpenIDScopes, "r2"), "id_token");
  EXPECT_EQ(VerifyIDToken(app_, during).header.at("kid").as_string(), old_kid) << "the new key does not sign yet";
  // The same token as before the rotation, checked against the key set as it is published now.
  EXPECT_EQ(VerifyIDToken(app_, before).claims.at("nonce"), "r1");

  // Revoke yields a value that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(app_.keys()->Revoke("operator", old_kid));
  const std::string after_keys = app_.Request("GET", "/.well-known/jwks.json").body;
  EXPECT_EQ(after_keys.find(old_kid), std::string::npos);
  // The token is unchanged and only the key set is new, so Authlib no longer finds a key for its
  // kid.
  auto [status, out] = RunAuthlib({{"jwks", boost::json::parse(after_keys)},
                                   {"id_token", before},
                                   {"issuer", kIssuer},
                                   {"client_id", "rp"},
                                   {"nonce", "r1"}});
  EXPECT_NE(status, 0) << "a token of the revoked key is refused: " << out;
  const std::string after = Text(SignIn(kOpenIDScopes, "r3"), "id_token");
  Verified v = VerifyIDToken(app_, after);
  // Only compared with the old kid; the test leaves open which key has taken over.
  EXPECT_NE(v.header.at("kid").as_string(), old_kid);
  EXPECT_EQ(v.claims.at("nonce"), "r3");
}

// A code that comes back ends what its exchange issued, at once or later
// (the later replay is made by moving the code's times back in the store).
TEST_F(OpenIDTest, AReplayedCodeEndsItsTokensAtOnceOrLater) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "30 s later" : "at once");
    // The flow is spelled out instead of calling SignIn, because SignIn keeps the code to itself
    // and this test has to send it twice.
    Pkce pkce = NewPkce();
    HttpResult authorized = app_.Request("GET", AuthorizeTarget({{"client_id", "rp"},
                                                                 {"redirect_uri", "https://app.test/cb"},
                                                                 {"code_challenge", pkce.challenge},
                                                                 {"scope", kOpenIDScopes}}));
    ASSERT_EQ(authorized.status, 302);
    const std::string session = QueryValue(authorized.Header("location").value_or(""), "session");
    IssuedCode code{QueryValue(RedirectURL(Login(app_, session, "ada@example.test", "correct horse")), "code"),
                    "https://app.test/cb", pkce};
    HttpResult first = Exchange(app_, code, "rp", "rp secret");
    ASSERT_EQ(first.status, 200) << first.body;
    const boost::json::object pair = first.JSON().as_object();
    // Moves all three times by the same amount, so their distances stay as they were: a code
    // consumed at second 100 reads as consumed at 70. This must follow the first exchange, which
    // consumes the code. The row is found by the SHA-256 of the code.
    if (later) {
      app_.database().Exec(
          "UPDATE authorization_codes SET created_at = created_at - interval '30 seconds', "
          "consumed_at = consumed_at - interval '30 seconds', expires_at = expires_at - interval '30 seconds' "
          "WHERE code_hash = '" +
          services::sha256Hex(code.code) + "'");
    }
    // Identical to the first exchange, PKCE pair and client secret included; being the second use
    // is what sets it apart.
    HttpResult replay = Exchange(app_, code, "rp", "rp secret");
    EXPECT_EQ(replay.status, 400);
    // Neither token had been used before, so the replay is what ended them: the access token gets
    // 401 here, the refresh token 400 below.
    EXPECT_EQ(app_.Request("GET", "/oauth/userinfo", "", {TestApp::Bearer(Text(pair, "access_token"))}).status, 401);
    EXPECT_EQ(Refresh(app_, Text(pair, "refresh_token"), "rp", "rp secret").status, 400);
  }
}

TEST_F(OpenIDTest, ScopesDecideTheClaimsAndTheirOrderDoesNot) {
  // The two flags say whether the claims of that scope are expected, in the ID token and in
  // UserInfo alike.
  struct Case {
    const char* scope;
    bool profile;
    bool email;
  };
  const Case cases[] = {{"openid", false, false},
                        {"email openid", false, true},
                        {"profile openid", true, false},
                        {"email profile:read openid profile", true, true}};
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.scope);
    boost::json::object answer = SignIn(sc.scope, "");
    Verified v = VerifyIDToken(app_, Text(answer, "id_token"));
    EXPECT_FALSE(v.claims.contains("nonce")) << "no nonce is fine for the code flow";
    // One claim stands for each scope: name and email in the ID token, family_name and
    // email_verified in UserInfo.
    EXPECT_EQ(v.claims.contains("name"), sc.profile);
    EXPECT_EQ(v.claims.contains("email"), sc.email);
    HttpResult info = app_.Request("GET", "/oauth/userinfo", "", {TestApp::Bearer(Text(answer, "access_token"))});
    ASSERT_EQ(info.status, 200) << info.body;
    const boost::json::value claims = info.JSON();
    EXPECT_EQ(claims.at("sub"), v.claims.at("sub"));
    EXPECT_EQ(claims.as_object().contains("family_name"), sc.profile);
    EXPECT_EQ(claims.as_object().contains("email_verified"), sc.email);
  }
  // Without openid the answer is the plain pair.
  boost::json::object plain = SignIn("profile:read", "n");
  // A nonce was sent with this sign-in too, but it takes the openid scope to get an ID token.
  EXPECT_FALSE(plain.contains("id_token"));
  EXPECT_TRUE(plain.contains("access_token"));
}

TEST_F(OpenIDTest, TheAuthorizationRequestMayComeAsAForm) {
  boost::json::object answer = SignIn(kOpenIDScopes, "by-post", true);
  // The nonce was sent only in the form body, so finding it in the token shows that the body was
  // read.
  EXPECT_EQ(VerifyIDToken(app_, Text(answer, "id_token")).claims.at("nonce"), "by-post");
}

TEST_F(OpenIDTest, UserInfoTakesTheTokenFromTheHeaderOrTheFormAndChallengesOtherwise) {
  boost::json::object answer = SignIn(kOpenIDScopes, "");
  const std::string token = Text(answer, "access_token");
  // Stops right after the updated_at key, whose value varies, and is therefore matched as a
  // prefix. The order of the keys is fixed by it as well.
  const std::string want = R"({"sub":")" + ToString(user_.ID) +
                           R"(","name":"Test User","given_name":"Test","family_name":"User","updated_at":)";
  HttpResult by_header = app_.Request("GET", "/oauth/userinfo", "", {TestApp::Bearer(token)});
  EXPECT_EQ(by_header.status, 200);
  EXPECT_TRUE(by_header.body.starts_with(want)) << by_header.body;
  EXPECT_EQ(by_header.Header("cache-control").value_or(""), "no-store");
  HttpResult by_form = PostForm(app_, "/oauth/userinfo", {{"access_token", token}});
  EXPECT_EQ(by_form.status, 200);
  EXPECT_EQ(by_form.body, by_header.body);

  // Its access token is valid but lacks openid, which the 403 case below needs.
  boost::json::object plain = SignIn("profile:read", "");
  // The name is more than a label here: the request below looks for the word query in it. The form
  // is used by POST cases only.
  struct Case {
    const char* name;
    std::string method;
    Fields form;
    Headers headers;
    int status;
    std::string challenge;
  };
  // A request without a token gets a bare challenge, and an error code appears only once a token
  // was presented. A token in the query counts as none, even though the one sent is valid. The
  // same token in header and form is refused with 400.
  const Case cases[] = {
      {"no token", "GET", {}, {}, 401, R"(Bearer realm="latchkey")"},
      {"unknown token",
       "GET",
       {},
       {TestApp::Bearer("no-such-token")},
       401,
       R"(Bearer realm="latchkey", error="invalid_token")"},
      {"token in the query of a GET", "GET", {}, {}, 401, R"(Bearer realm="latchkey")"},
      {"without openid",
       "GET",
       {},
       {TestApp::Bearer(Text(plain, "access_token"))},
       403,
       R"(Bearer realm="latchkey", error="insufficient_scope", scope="openid")"},
      {"twice",
       "POST",
       {{"access_token", token}},
       {TestApp::Bearer(token)},
       400,
       R"(Bearer realm="latchkey", error="invalid_request")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with query in its name gets the token in the address. Renaming it would turn it into
    // a second copy of the case without a token.
    HttpResult r = c.method == "POST" ? PostForm(app_, "/oauth/userinfo", c.form, c.headers)
                                      : app_.Request("GET",
                                                     std::string(c.name).find("query") != std::string::npos
                                                         ? "/oauth/userinfo?access_token=" + token
                                                         : "/oauth/userinfo",
                                                     "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("www-authenticate").value_or(""), c.challenge);
  }
}

TEST_F(OpenIDTest, FailuresGoBackToAKnownRedirectAddressAndNowhereElse) {
  // One challenge serves every case, since none of these requests gets as far as an exchange.
  const std::string challenge = NewPkce().challenge;
  // Sends the authorization request with a fixed state, which each redirected error has to bring
  // back. The extra fields are taken by value so they can be moved into the list.
  auto request = [&](Fields extra, const std::string& client = "rp",
                     const std::string& redirect = "https://app.test/cb") {
    Fields params{{"client_id", client}, {"redirect_uri", redirect}, {"state", "st-1"}};
    for (auto& f : extra) params.push_back(std::move(f));
    return app_.Request("GET", AuthorizeTarget(params));
  };
  const Fields good{{"code_challenge", challenge}, {"scope", "openid"}};
  // Returns the good fields with the given ones replacing those of the same name. Given a scope of
  // "openid auth:register", it drops "openid" first, so the request carries one scope and the
  // unchanged challenge.
  auto with = [&](Fields extra) {
    Fields f = good;
    for (auto& e : extra) {
      std::erase_if(f, [&](const auto& g) { return g.first == e.first; });
      f.push_back(e);
    }
    return f;
  };
  struct Case {
    const char* name;
    Fields params;
    std::string error;
    std::string description;
  };
  // The case without a challenge lists its fields by hand, because with() can add or replace a
  // field but not leave one out.
  const Case cases[] = {
      {"prompt=none without a sign-in", with({{"prompt", "none"}}), "login_required", "The user must sign in"},
      {"prompt=none with others", with({{"prompt", "none login"}}), "invalid_request", "Invalid request parameters"},
      {"a request object", with({{"request", "eyJhbGciOiJub25lIn0.e30."}}), "request_not_supported",
       "Request objects are not supported"},
      {"a request_uri", with({{"request_uri", "https://app.test/r.jwt"}}), "request_uri_not_supported",
       "request_uri is not supported"},
      {"no code challenge", {{"scope", "openid"}}, "invalid_request", "Invalid request parameters"},
      {"plain PKCE", with({{"code_challenge_method", "plain"}}), "invalid_request", "Invalid request parameters"},
      {"a scope the client lacks", with({{"scope", "openid auth:register"}}), "invalid_scope",
       "The scope asks for more than the client may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = request(c.params);
    ASSERT_EQ(r.status, 302) << r.body;
    const std::string location = r.Header("location").value_or("");
    // The question mark in the prefix pins the whole registered address, not just its beginning.
    EXPECT_TRUE(location.starts_with("https://app.test/cb?")) << location;
    EXPECT_EQ(QueryValue(location, "error"), c.error);
    EXPECT_EQ(QueryValue(location, "error_description"), c.description);
    EXPECT_EQ(QueryValue(location, "state"), "st-1");
  }

  // An unknown client or an address it did not register is never sent to.
  HttpResult unknown = request(good, "nobody");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, OAuthError("unauthorized_client", "Client not authorized"));
  // With the registered address, prompt=none was answered by a redirect with login_required. Here
  // the same request gets 400, so the address is checked before any error is sent to it.
  HttpResult unregistered = request(with({{"prompt", "none"}}), "rp", "https://evil.test/cb");
  EXPECT_EQ(unregistered.status, 400);
  EXPECT_EQ(unregistered.body, OAuthError("invalid_request", "Invalid request parameters"));
  EXPECT_FALSE(unregistered.Header("location").has_value());

  // Without openid a request object is refused in the plain answer.
  HttpResult plain = request({{"code_challenge", challenge}, {"request", "x"}});
  // Client and address are the registered ones, yet there is no redirect: it is the missing openid
  // scope that changes the form of the answer.
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, OAuthError("request_not_supported", "Request objects are not supported"));
}

TEST_F(OpenIDTest, DiscoveryIsOneDocumentUnderBothNames) {
  HttpResult openid = app_.Request("GET", "/.well-known/openid-configuration");
  ASSERT_EQ(openid.status, 200);
  HttpResult oauth = app_.Request("GET", "/.well-known/oauth-authorization-server");
  // Compared as text, so the two answers must also agree in the order of their keys.
  EXPECT_EQ(openid.body, oauth.body);
  const boost::json::value doc = openid.JSON();
  EXPECT_EQ(doc.at("issuer"), kIssuer);
  EXPECT_EQ(doc.at("jwks_uri").as_string(), std::string(kIssuer) + "/.well-known/jwks.json");
  EXPECT_EQ(doc.at("userinfo_endpoint").as_string(), std::string(kIssuer) + "/oauth/userinfo");
  // The lists are compared in serialized form, so their order counts too, as in RS256 before ES256
  // before EdDSA.
  EXPECT_EQ(boost::json::serialize(doc.at("response_types_supported")), R"(["code"])");
  EXPECT_EQ(boost::json::serialize(doc.at("subject_types_supported")), R"(["public"])");
  EXPECT_EQ(boost::json::serialize(doc.at("id_token_signing_alg_values_supported")), R"(["RS256","ES256","EdDSA"])");
  EXPECT_EQ(boost::json::serialize(doc.at("code_challenge_methods_supported")), R"(["S256"])");
  EXPECT_EQ(doc.at("request_parameter_supported"), false);
  const std::string scopes = boost::json::serialize(doc.at("scopes_supported"));
  // Only the start is fixed; the closing comma in the prefix means that at least one more scope
  // must follow.
  EXPECT_TRUE(scopes.starts_with(R"(["openid","profile","email","offline_access",)")) << scopes;
}

// Builds its own app with default options, since the fixture's app is always given an issuer.
TEST(OpenIDWithoutIssuerTest, OpenIDRequestsAreInvalidScopeAndTheEndpointsAreAbsent) {
  TestApp app;
  // The client may ask for openid, so the refusal below comes from the missing issuer and not from
  // the client's scopes.
  app.CreateClient("rp", "rp secret", true, {"https://app.test/cb"}, {"openid", "profile:read"});
  Pkce pkce = NewPkce();
  HttpResult r = app.Request("GET", AuthorizeTarget({{"client_id", "rp"},
                                                     {"redirect_uri", "https://app.test/cb"},
                                                     {"code_challenge", pkce.challenge},
                                                     {"scope", "openid"}}));
  // Answered directly with 400 instead of a redirect, although the redirect address is registered.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, OAuthError("invalid_scope", "OpenID Connect requests need the ISSUER_URL setting"));
  for (const char* path : {"/oauth/userinfo", "/.well-known/openid-configuration", "/.well-known/jwks.json"}) {
    EXPECT_EQ(app.Request("GET", path).status, 404) << path;
  }
}

}  // namespace
}  // namespace latchkey::testing
