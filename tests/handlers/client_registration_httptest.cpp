// Clients that register themselves and manage their registration, over HTTP
// against real stores, in each of the three registration modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "handlers/oauth_httptest_support.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;

constexpr const char* kIssuer = "https://id.test";

AppOptions Registration(const std::string& mode) {
  AppOptions o = ManySignIns();
  o.issuer_url = kIssuer;
  o.dynamic_registration = mode;
  return o;
}

const std::string kMetadata =
    R"({"client_name":"Notes","redirect_uris":["https://notes.test/cb"],"grant_types":["authorization_code",)"
    R"("refresh_token"],"scope":"openid profile:read","client_uri":"https://notes.test/",)"
    R"("policy_uri":"https://notes.test/privacy","contacts":["ops@notes.test"]})";

// Each registration comes from an address of its own unless headers name
// one, so that the per-address limit meets only the test that is about it.
HttpResult Register(TestApp& app, const std::string& body, Headers headers = {}) {
  static std::atomic<unsigned> next{1};
  if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "X-Forwarded-For"; })) {
    unsigned n = next++;
    headers.emplace_back("X-Forwarded-For", "10.200." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255));
  }
  headers.emplace_back("Content-Type", "application/json");
  return app.Request("POST", "/oauth/register", body, headers);
}

std::string ClientCount(TestApp& app) { return app.database().Scalar("SELECT count(*) FROM oauth_clients"); }

TEST(ClientRegistrationTest, OffByDefault) {
  AppOptions o;
  o.issuer_url = kIssuer;
  TestApp app(o);
  EXPECT_EQ(Register(app, kMetadata).status, 404);
  HttpResult doc = app.Request("GET", "/.well-known/oauth-authorization-server");
  EXPECT_FALSE(doc.JSON().as_object().contains("registration_endpoint"));
  EXPECT_EQ(ClientCount(app), "0");
}

// A client registers, is shown as such on the consent page, runs the code
// flow with its new secret, and reads, changes and deletes itself.
TEST(ClientRegistrationTest, RegisteredClientSignsInAndManagesItself) {
  TestApp app(Registration("open"));
  HttpResult doc = app.Request("GET", "/.well-known/oauth-authorization-server");
  EXPECT_EQ(Text(doc.JSON().as_object(), "registration_endpoint"), "https://id.test/oauth/register");

  HttpResult r = Register(app, kMetadata);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("cache-control").value_or(""), "no-store");
  auto reg = r.JSON().as_object();
  const std::string id = Text(reg, "client_id");
  const std::string secret = Text(reg, "client_secret");
  const std::string token = Text(reg, "registration_access_token");
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(Text(reg, "registration_client_uri"), "https://id.test/oauth/register/" + id);
  EXPECT_EQ(Text(reg, "token_endpoint_auth_method"), "client_secret_basic");
  EXPECT_EQ(Text(reg, "scope"), "openid profile:read");
  EXPECT_EQ(boost::json::serialize(reg.at("response_types")), R"(["code"])");
  EXPECT_EQ(boost::json::serialize(reg.at("contacts")), R"(["ops@notes.test"])");
  EXPECT_EQ(reg.at("client_secret_expires_at").as_int64(), 0);
  // Never trusted; secrets and tokens only as digests.
  EXPECT_EQ(app.database().Scalar("SELECT trusted::text FROM oauth_clients WHERE client_id = '" + id + "'"), "false");
  EXPECT_EQ(app.database().Scalar("SELECT registration_token_hash FROM oauth_clients WHERE client_id = '" + id + "'"),
            services::sha256Hex(token));

  app.CreateUser("ada@example.test", "correct horse");
  Pkce pkce = NewPkce();
  std::string session = Authorize(app, id, "https://notes.test/cb", "openid profile:read", "", pkce);
  auto page = app.Request("GET", "/oauth/session/" + session).JSON().as_object();
  EXPECT_EQ(page.at("client_registered_itself").as_bool(), true);
  EXPECT_EQ(Text(page, "client_name"), "Notes");
  EXPECT_EQ(Text(page, "client_uri"), "https://notes.test/");
  EXPECT_EQ(Text(page, "policy_uri"), "https://notes.test/privacy");
  // Not trusted: the user is asked.
  std::string approval = ApprovalToken(Login(app, session, "ada@example.test", "correct horse"));
  ASSERT_FALSE(approval.empty());
  std::string code = QueryValue(RedirectURL(Approve(app, session, approval, true)), "code");
  HttpResult pair = PostForm(app, "/oauth/token",
                             {{"grant_type", "authorization_code"},
                              {"code", code},
                              {"redirect_uri", "https://notes.test/cb"},
                              {"code_verifier", pkce.verifier}},
                             {TestApp::Basic(id, secret)});
  ASSERT_EQ(pair.status, 200) << pair.body;
  EXPECT_FALSE(Text(pair.JSON().as_object(), "id_token").empty());

  const std::string uri = "/oauth/register/" + id;
  HttpResult read = app.Request("GET", uri, "", {TestApp::Bearer(token)});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_FALSE(read.JSON().as_object().contains("client_secret"));
  EXPECT_FALSE(read.JSON().as_object().contains("registration_access_token"));
  EXPECT_EQ(Text(read.JSON().as_object(), "client_name"), "Notes");

  const std::string invalidToken =
      R"({"error":"invalid_token","error_description":"The access token is missing, unknown or no longer valid"})";
  for (const auto& headers : std::vector<Headers>{{}, {TestApp::Bearer("wrong")}, {TestApp::Bearer(secret)}}) {
    HttpResult refused = app.Request("GET", uri, "", headers);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, invalidToken);
  }
  // Clients an administrator made have no registration to manage.
  app.CreateClient("admin-made", "s", false);
  EXPECT_EQ(app.Request("GET", "/oauth/register/admin-made", "", {TestApp::Bearer("")}).status, 401);

  // An update replaces the metadata; it must name the client.
  auto change = boost::json::parse(kMetadata).as_object();
  change["client_id"] = id;
  change["client_name"] = "Notes 2";
  change.erase("policy_uri");
  Headers json{TestApp::Bearer(token), {"Content-Type", "application/json"}};
  HttpResult updated = app.Request("PUT", uri, boost::json::serialize(change), json);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Text(updated.JSON().as_object(), "client_name"), "Notes 2");
  EXPECT_FALSE(updated.JSON().as_object().contains("policy_uri"));
  change["client_id"] = "someone-else";
  EXPECT_EQ(app.Request("PUT", uri, boost::json::serialize(change), json).status, 400);
  change["client_id"] = id;
  change["scope"] = "billing:read";
  HttpResult widened = app.Request("PUT", uri, boost::json::serialize(change), json);
  EXPECT_EQ(widened.status, 400);
  EXPECT_EQ(Text(widened.JSON().as_object(), "error"), "invalid_client_metadata");

  EXPECT_EQ(app.Request("DELETE", uri, "", {TestApp::Bearer(token)}).status, 204);
  EXPECT_EQ(app.Request("GET", uri, "", {TestApp::Bearer(token)}).status, 401);
  EXPECT_EQ(app.database().Scalar("SELECT count(*) FROM oauth_clients WHERE client_id = '" + id + "'"), "0");
}

TEST(ClientRegistrationTest, MetadataIsChecked) {
  TestApp app(Registration("open"));
  struct Case {
    std::string name;
    std::string body;
    std::string error;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"no JSON object", "[]", "invalid_client_metadata", "The body must be one JSON object"},
      {"no name", R"({"redirect_uris":["https://a.test/cb"]})", "invalid_client_metadata", "client_name is required"},
      {"no redirect address", R"({"client_name":"A"})", "invalid_redirect_uri",
       "redirect_uris is required with authorization_code"},
      {"plain http elsewhere", R"({"client_name":"A","redirect_uris":["http://a.test/cb"]})", "invalid_redirect_uri",
       R"(redirect_uris: "http://a.test/cb" must use https, or http on localhost, 127.0.0.1 or [::1])"},
      {"loopback look-alike", R"({"client_name":"A","redirect_uris":["http://localhost@evil.test/cb"]})",
       "invalid_redirect_uri",
       R"(redirect_uris: "http://localhost@evil.test/cb" must not carry a user name or password)"},
      {"client credentials", R"({"client_name":"A","grant_types":["client_credentials"]})", "invalid_client_metadata",
       R"(grant_types: "client_credentials" is for clients an administrator registers with scopes of their own)"},
      {"an unknown grant", R"({"client_name":"A","grant_types":["password"]})", "invalid_client_metadata",
       R"(grant_types: "password" is not one of authorization_code, refresh_token, client_credentials, )"
       R"(urn:ietf:params:oauth:grant-type:device_code)"},
      {"implicit", R"({"client_name":"A","redirect_uris":["https://a.test/cb"],"response_types":["token"]})",
       "invalid_client_metadata", R"(response_types: "token" is not code)"},
      {"an extra scope", R"({"client_name":"A","redirect_uris":["https://a.test/cb"],"scope":"billing:read"})",
       "invalid_client_metadata", R"(scope: "billing:read" is not a scope of this service)"},
      {"keys by address", R"({"client_name":"A","redirect_uris":["https://a.test/cb"],"jwks_uri":"https://a.test/k"})",
       "invalid_client_metadata", "jwks_uri is not supported: register the keys as jwks"},
      {"signed without keys",
       R"({"client_name":"A","redirect_uris":["https://a.test/cb"],"token_endpoint_auth_method":"private_key_jwt"})",
       "invalid_client_metadata", "jwks is required with private_key_jwt"},
      {"an unknown method",
       R"({"client_name":"A","redirect_uris":["https://a.test/cb"],"token_endpoint_auth_method":"tls_client_auth"})",
       "invalid_client_metadata",
       R"(token_endpoint_auth_method: "tls_client_auth" is not one of client_secret_basic, client_secret_post, )"
       R"(private_key_jwt, none)"},
      {"a logo over http", R"({"client_name":"A","redirect_uris":["https://a.test/cb"],"logo_uri":"http://a.test/l"})",
       "invalid_client_metadata",
       R"(logo_uri: "http://a.test/l" must use https, or http on localhost, 127.0.0.1 or [::1])"},
      {"a contact that is no address",
       R"({"client_name":"A","redirect_uris":["https://a.test/cb"],"contacts":["call me"]})", "invalid_client_metadata",
       R"(contacts: "call me" is not an e-mail address)"},
      {"a name of another type", R"({"client_name":7})", "invalid_client_metadata", "client_name must be a string"},
      {"sign-out address over http",
       R"({"client_name":"A","redirect_uris":["https://a.test/cb"],"post_logout_redirect_uris":["http://a.test/"]})",
       "invalid_client_metadata",
       R"(post_logout_redirect_uris: "http://a.test/" must use https, or http on localhost, 127.0.0.1 or [::1])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = Register(app, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              boost::json::serialize(boost::json::object{{"error", c.error}, {"error_description", c.description}}));
  }
  EXPECT_EQ(ClientCount(app), "0");

  // A public client gets no secret; the trusted flag cannot be asked for.
  HttpResult pub = Register(app, R"({"client_name":"SPA","redirect_uris":["http://localhost:5173/cb"],)"
                                 R"("token_endpoint_auth_method":"none","trusted":true})");
  ASSERT_EQ(pub.status, 201) << pub.body;
  EXPECT_FALSE(pub.JSON().as_object().contains("client_secret"));
  EXPECT_EQ(app.database().Scalar("SELECT trusted::text || client_secret FROM oauth_clients"), "false");
}

TEST(ClientRegistrationTest, InitialAccessTokensAreSpentAndExpire) {
  TestApp app(Registration("token"));
  EXPECT_EQ(Register(app, kMetadata).status, 401);
  auto once = app.svc().CreateRegistrationToken("operator", 1, std::nullopt);
  ASSERT_TRUE(once.has_value());
  // Refused metadata does not use the token up.
  EXPECT_EQ(Register(app, R"({"client_name":""})", {TestApp::Bearer(*once)}).status, 400);
  EXPECT_EQ(Register(app, kMetadata, {TestApp::Bearer(*once)}).status, 201);
  EXPECT_EQ(Register(app, kMetadata, {TestApp::Bearer(*once)}).status, 401);
  EXPECT_EQ(app.database().Scalar("SELECT token_hash FROM registration_tokens"), services::sha256Hex(*once));

  auto brief = app.svc().CreateRegistrationToken("operator", std::nullopt, std::chrono::milliseconds(1));
  ASSERT_TRUE(brief.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Register(app, kMetadata, {TestApp::Bearer(*brief)}).status, 401);

  auto many = app.svc().CreateRegistrationToken("operator", std::nullopt, std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Register(app, kMetadata, {TestApp::Bearer(*many)}).status, 201);
  EXPECT_EQ(Register(app, kMetadata, {TestApp::Bearer("made-up")}).status, 401);
  EXPECT_EQ(ClientCount(app), "4");
}

TEST(ClientRegistrationTest, RegistrationsAreLimitedPerAddress) {
  TestApp app(Registration("open"));
  int created = 0;
  HttpResult last;
  for (int i = 0; i < 11; ++i) {
    last = Register(app, kMetadata, {{"X-Forwarded-For", "10.9.9.9"}});
    if (last.status == 201) ++created;
  }
  EXPECT_EQ(created, 10);
  EXPECT_EQ(last.status, 429);
  EXPECT_TRUE(last.Header("retry-after").has_value());
  EXPECT_EQ(Register(app, kMetadata, {{"X-Forwarded-For", "10.9.9.10"}}).status, 201);
}

}  // namespace
}  // namespace latchkey::testing
