// The administration API over client applications, exercised over HTTP
// against real stores: the endpoints, their validation, store failures, the
// audit lines, and what is left of a client's grants after it was
// deactivated or deleted.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "handlers/oauth_httptest_support.h"
#include "models/api_error.h"
#include "support/app.h"
#include "support/audit_lines.h"
#include "support/error_bodies.h"
#include "util/time.h"
#include "util/uuid.h"

using latchkey::testing::kAdminRequiredBody;
using latchkey::testing::kAlreadyExistsBody;
using latchkey::testing::kBadRequestBody;
using latchkey::testing::kInternalBody;
using latchkey::testing::kNotFoundBody;
using latchkey::testing::kUnauthorizedBody;

namespace latchkey::handlers {
namespace {

using latchkey::testing::Headers;
using latchkey::testing::HttpResult;
using latchkey::testing::TestApp;
using latchkey::testing::TestClient;
namespace flow = latchkey::testing::oauthflow;

constexpr char kJSON[] = "application/json; charset=utf-8";
constexpr char kPassword[] = "admin-password";

std::string badRequest(const std::string& message) {
  return boost::json::serialize(boost::json::object{{"message", message}, {"error", "bad_request"}});
}

std::vector<std::string> keysOf(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

const std::vector<std::string> kClientKeys = {"id",
                                              "client_id",
                                              "name",
                                              "redirect_uris",
                                              "grant_types",
                                              "scopes",
                                              "id_token_signed_response_alg",
                                              "post_logout_redirect_uris",
                                              "backchannel_logout_uri",
                                              "is_active",
                                              "trusted",
                                              "has_secret",
                                              "created_at",
                                              "updated_at"};

class ClientsAPITest : public ::testing::Test {
 protected:
  ClientsAPITest() : app_(flow::ManySignIns()) {}

  void SetUp() override {
    console_ = app_.CreateClient("console", "console-secret", /*trusted=*/true);
    admin_ = app_.CreateUser("admin@latchkey.test", kPassword, /*is_admin=*/true);
    token_ = app_.Login(console_, admin_.Email, kPassword, "profile:read").AccessToken;
    ASSERT_FALSE(token_.empty());
  }

  HttpResult Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return app_.Request(method, target, body, {TestApp::Bearer(token_)});
  }

  std::string Scalar(const std::string& sql) { return app_.database().Scalar(sql); }

  // Introspection as a probe for whether a client's secret authenticates.
  int IntrospectStatus(const std::string& client_id, const std::string& secret) {
    return flow::PostForm(app_, "/oauth/introspect", {{"token", "unknown"}}, {TestApp::Basic(client_id, secret)})
        .status;
  }

  TestApp app_;
  TestClient console_;
  models::User admin_;
  std::string token_;
};

TEST_F(ClientsAPITest, ClientsAreRegisteredReadChangedRotatedAndDeleted) {
  HttpResult created = Admin("POST", "/api/v1/admin/clients", R"({
      "client_id": "demo", "name": "Demo app",
      "redirect_uris": ["https://demo.test/cb", "http://127.0.0.1:8000/cb", "http://[::1]/cb"],
      "grant_types": ["authorization_code"], "scopes": ["profile:read"], "trusted": true})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("content-type"), kJSON);
  // No cache on the way may keep the secret.
  EXPECT_EQ(created.Header("cache-control"), "no-store");
  EXPECT_EQ(created.Header("pragma"), "no-cache");
  boost::json::object body = created.JSON().as_object();
  std::vector<std::string> want_keys = kClientKeys;
  want_keys.push_back("client_secret");
  EXPECT_EQ(keysOf(body), want_keys);
  const std::string secret(body.at("client_secret").as_string());
  EXPECT_GE(secret.size(), 43u);
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9_-]+"))) << secret;
  EXPECT_EQ(body.at("has_secret").as_bool(), true);
  EXPECT_EQ(body.at("is_active").as_bool(), true);
  EXPECT_EQ(boost::json::serialize(body.at("redirect_uris")),
            R"(["https://demo.test/cb","http://127.0.0.1:8000/cb","http://[::1]/cb"])");
  // Only the hash is stored, and the secret works at once.
  EXPECT_TRUE(Scalar("SELECT client_secret FROM oauth_clients WHERE client_id = 'demo'").starts_with("$2a$10$"));
  EXPECT_EQ(IntrospectStatus("demo", secret), 200);

  HttpResult read = Admin("GET", "/api/v1/admin/clients/demo");
  ASSERT_EQ(read.status, 200) << read.body;
  boost::json::object stored = read.JSON().as_object();
  EXPECT_EQ(keysOf(stored), kClientKeys);
  EXPECT_EQ(read.Header("cache-control"), std::nullopt);
  body.erase("client_secret");
  EXPECT_EQ(stored, body);

  // A public client with nothing but a name: a generated identifier, no
  // secret, both grant types and the account scopes.
  HttpResult spa = Admin("POST", "/api/v1/admin/clients", R"({"name":"Browser app","public":true})");
  ASSERT_EQ(spa.status, 201) << spa.body;
  boost::json::object spa_body = spa.JSON().as_object();
  EXPECT_EQ(keysOf(spa_body), kClientKeys);
  const std::string spa_id(spa_body.at("client_id").as_string());
  EXPECT_TRUE(std::regex_match(spa_id, std::regex("[A-Za-z0-9_-]{22}"))) << spa_id;
  EXPECT_EQ(spa_body.at("has_secret").as_bool(), false);
  EXPECT_EQ(spa_body.at("trusted").as_bool(), false);
  EXPECT_EQ(boost::json::serialize(spa_body.at("redirect_uris")), "[]");
  EXPECT_EQ(boost::json::serialize(spa_body.at("grant_types")), R"(["authorization_code","refresh_token"])");
  EXPECT_EQ(boost::json::serialize(spa_body.at("scopes")),
            R"(["profile:read","profile:edit","profile:consent:read","profile:consent:delete","auth:register"])");
  EXPECT_EQ(spa_body.at("id_token_signed_response_alg").as_string(), "RS256");
  EXPECT_EQ(boost::json::serialize(spa_body.at("post_logout_redirect_uris")), "[]");
  EXPECT_TRUE(spa_body.at("backchannel_logout_uri").is_null());

  // Newest first, never a secret.
  HttpResult listed = Admin("GET", "/api/v1/admin/clients");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("client_secret"), std::string::npos);
  EXPECT_EQ(listed.body.find("$2a$"), std::string::npos);
  std::vector<std::string> ids;
  const boost::json::value list = listed.JSON();
  for (const auto& c : list.as_array()) ids.emplace_back(c.as_object().at("client_id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{spa_id, "demo", "console"}));

  // A change names only what changes.
  HttpResult changed = Admin("PUT", "/api/v1/admin/clients/demo",
                             R"({"name":"Demo","scopes":["profile:read","profile:edit"],"trusted":false})");
  EXPECT_EQ(changed.status, 204) << changed.body;
  EXPECT_EQ(changed.body, "");
  stored = Admin("GET", "/api/v1/admin/clients/demo").JSON().as_object();
  EXPECT_EQ(stored.at("name").as_string(), "Demo");
  EXPECT_EQ(boost::json::serialize(stored.at("scopes")), R"(["profile:read","profile:edit"])");
  EXPECT_EQ(stored.at("trusted").as_bool(), false);
  EXPECT_EQ(stored.at("redirect_uris"), body.at("redirect_uris"));
  EXPECT_EQ(stored.at("grant_types"), body.at("grant_types"));
  EXPECT_EQ(stored.at("is_active").as_bool(), true);
  EXPECT_EQ(stored.at("created_at"), body.at("created_at"));

  // The OpenID choices change alone, and an empty back-channel address
  // removes it.
  EXPECT_EQ(Admin("PUT", "/api/v1/admin/clients/demo",
                  R"({"id_token_signed_response_alg":"ES256","post_logout_redirect_uris":["https://demo.test/bye"],)"
                  R"("backchannel_logout_uri":"https://demo.test/logout?via=idp"})")
                .status,
            204);
  stored = Admin("GET", "/api/v1/admin/clients/demo").JSON().as_object();
  EXPECT_EQ(stored.at("id_token_signed_response_alg").as_string(), "ES256");
  EXPECT_EQ(boost::json::serialize(stored.at("post_logout_redirect_uris")), R"(["https://demo.test/bye"])");
  EXPECT_EQ(stored.at("backchannel_logout_uri").as_string(), "https://demo.test/logout?via=idp");
  EXPECT_EQ(stored.at("name").as_string(), "Demo");
  EXPECT_EQ(Admin("PUT", "/api/v1/admin/clients/demo", R"({"backchannel_logout_uri":""})").status, 204);
  stored = Admin("GET", "/api/v1/admin/clients/demo").JSON().as_object();
  EXPECT_TRUE(stored.at("backchannel_logout_uri").is_null());
  EXPECT_EQ(stored.at("id_token_signed_response_alg").as_string(), "ES256");

  // Rotation: the old secret stops at once, although it verified a moment
  // ago and the app remembers verified secrets.
  HttpResult rotated = Admin("POST", "/api/v1/admin/clients/demo/secret");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  boost::json::object rotation = rotated.JSON().as_object();
  EXPECT_EQ(rotated.Header("cache-control"), "no-store");
  EXPECT_EQ(rotated.Header("pragma"), "no-cache");
  EXPECT_EQ(keysOf(rotation), (std::vector<std::string>{"client_id", "client_secret"}));
  EXPECT_EQ(rotation.at("client_id").as_string(), "demo");
  const std::string second(rotation.at("client_secret").as_string());
  EXPECT_NE(second, secret);
  EXPECT_EQ(IntrospectStatus("demo", secret), 401);
  EXPECT_EQ(IntrospectStatus("demo", second), 200);

  // Deactivation through a change stops the client at once as well.
  EXPECT_EQ(Admin("PUT", "/api/v1/admin/clients/demo", R"({"is_active":false})").status, 204);
  EXPECT_EQ(IntrospectStatus("demo", second), 401);
  EXPECT_EQ(Admin("GET", "/api/v1/admin/clients/demo").JSON().as_object().at("is_active").as_bool(), false);
  EXPECT_EQ(Admin("PUT", "/api/v1/admin/clients/demo", R"({"is_active":true})").status, 204);
  EXPECT_EQ(IntrospectStatus("demo", second), 200);

  HttpResult deleted = Admin("DELETE", "/api/v1/admin/clients/demo");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(Scalar("SELECT count(*) FROM oauth_clients WHERE client_id = 'demo'"), "0");
  HttpResult gone = Admin("GET", "/api/v1/admin/clients/demo");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, kNotFoundBody);
}

TEST_F(ClientsAPITest, TheSeededClientIsManagedLikeTheOthers) {
  // The fixture's console client stands for the one written at start.
  HttpResult changed = Admin("PUT", "/api/v1/admin/clients/console", R"({"name":"Console"})");
  EXPECT_EQ(changed.status, 204) << changed.body;
  EXPECT_EQ(Admin("GET", "/api/v1/admin/clients/console").JSON().as_object().at("name").as_string(), "Console");
  HttpResult rotated = Admin("POST", "/api/v1/admin/clients/console/secret");
  ASSERT_EQ(rotated.status, 200);
  EXPECT_EQ(IntrospectStatus("console", "console-secret"), 401);
  EXPECT_EQ(IntrospectStatus("console", std::string(rotated.JSON().as_object().at("client_secret").as_string())), 200);
}

TEST_F(ClientsAPITest, BadValuesAreRefusedWithAClearAnswerAndChangeNothing) {
  ASSERT_EQ(Admin("POST", "/api/v1/admin/clients", R"({"client_id":"taken","name":"Taken"})").status, 201);
  const std::string before = Scalar(
      "SELECT string_agg(client_id || name || scopes || updated_at || id_token_signed_response_alg || "
      "post_logout_redirect_uris || backchannel_logout_uri, ',' ORDER BY id) FROM oauth_clients");
  const std::string https_only = " must use https, or http on localhost, 127.0.0.1 or [::1]";
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"no body", "POST", "/api/v1/admin/clients", "", 400, kBadRequestBody},
      {"not JSON", "POST", "/api/v1/admin/clients", "name=x", 400, kBadRequestBody},
      {"name of another type", "POST", "/api/v1/admin/clients", R"({"name":5})", 400, kBadRequestBody},
      {"list of another type", "POST", "/api/v1/admin/clients", R"({"name":"A","scopes":"profile:read"})", 400,
       kBadRequestBody},
      {"list with a number", "POST", "/api/v1/admin/clients", R"({"name":"A","redirect_uris":[1]})", 400,
       kBadRequestBody},
      {"flag of another type", "POST", "/api/v1/admin/clients", R"({"name":"A","trusted":"yes"})", 400,
       kBadRequestBody},
      {"no name", "POST", "/api/v1/admin/clients", R"({"client_id":"x"})", 400, badRequest("name is required")},
      {"empty client_id", "POST", "/api/v1/admin/clients", R"({"client_id":"","name":"A"})", 400,
       badRequest(R"(client_id must be 1 to 128 of the characters A-Z, a-z, 0-9, ".", "_", "~" and "-")")},
      {"client_id with a colon", "POST", "/api/v1/admin/clients", R"({"client_id":"a:b","name":"A"})", 400,
       badRequest(R"(client_id must be 1 to 128 of the characters A-Z, a-z, 0-9, ".", "_", "~" and "-")")},
      {"client_id too long", "POST", "/api/v1/admin/clients",
       R"({"name":"A","client_id":")" + std::string(129, 'a') + "\"}", 400,
       badRequest(R"(client_id must be 1 to 128 of the characters A-Z, a-z, 0-9, ".", "_", "~" and "-")")},
      {"relative address", "POST", "/api/v1/admin/clients", R"({"name":"A","redirect_uris":["/cb"]})", 400,
       badRequest(R"(redirect_uris: "/cb" is not an absolute address)")},
      {"address without host", "POST", "/api/v1/admin/clients", R"({"name":"A","redirect_uris":["myapp:callback"]})",
       400, badRequest(R"(redirect_uris: "myapp:callback" is not an absolute address)")},
      {"fragment", "POST", "/api/v1/admin/clients", R"({"name":"A","redirect_uris":["https://a.test/cb#x"]})", 400,
       badRequest(R"(redirect_uris: "https://a.test/cb#x" has a fragment)")},
      {"plain http elsewhere", "POST", "/api/v1/admin/clients", R"({"name":"A","redirect_uris":["http://a.test/cb"]})",
       400, badRequest(R"(redirect_uris: "http://a.test/cb")" + https_only)},
      {"http on a host that only starts like loopback", "POST", "/api/v1/admin/clients",
       R"({"name":"A","redirect_uris":["http://localhost.evil.test/cb"]})", 400,
       badRequest(R"(redirect_uris: "http://localhost.evil.test/cb")" + https_only)},
      {"http on a host that only begins like loopback", "POST", "/api/v1/admin/clients",
       R"({"name":"A","redirect_uris":["http://127.0.0.1.evil.example/cb"]})", 400,
       badRequest(R"(redirect_uris: "http://127.0.0.1.evil.example/cb" has a malformed host or port)")},
      {"loopback as a user name", "POST", "/api/v1/admin/clients",
       R"({"name":"A","redirect_uris":["http://localhost@evil.example/cb"]})", 400,
       badRequest(R"(redirect_uris: "http://localhost@evil.example/cb" must not carry a user name or password)")},
      {"another scheme", "POST", "/api/v1/admin/clients", R"({"name":"A","redirect_uris":["ftp://a.test/cb"]})", 400,
       badRequest(R"(redirect_uris: "ftp://a.test/cb")" + https_only)},
      {"duplicate address", "POST", "/api/v1/admin/clients",
       R"({"name":"A","redirect_uris":["https://a.test/cb","https://a.test/cb"]})", 400,
       badRequest(R"(redirect_uris: "https://a.test/cb" is listed twice)")},
      {"unknown grant type", "POST", "/api/v1/admin/clients", R"({"name":"A","grant_types":["password"]})", 400,
       badRequest(R"(grant_types: "password" is not one of authorization_code, refresh_token, client_credentials, )"
                  R"(urn:ietf:params:oauth:grant-type:device_code)")},
      {"duplicate grant type", "POST", "/api/v1/admin/clients",
       R"({"name":"A","grant_types":["refresh_token","refresh_token"]})", 400,
       badRequest(R"(grant_types: "refresh_token" is listed twice)")},
      {"unknown scope", "POST", "/api/v1/admin/clients", R"({"name":"A","scopes":["admin"]})", 400,
       badRequest(R"(scopes: "admin" is not a scope of this service)")},
      {"scope in another case", "POST", "/api/v1/admin/clients", R"({"name":"A","scopes":["Profile:read"]})", 400,
       badRequest(R"(scopes: "Profile:read" is not a scope of this service)")},
      {"duplicate scope", "POST", "/api/v1/admin/clients", R"({"name":"A","scopes":["profile:read","profile:read"]})",
       400, badRequest(R"(scopes: "profile:read" is listed twice)")},
      {"signing without a signature", "POST", "/api/v1/admin/clients",
       R"({"name":"A","id_token_signed_response_alg":"none"})", 400,
       badRequest(R"(id_token_signed_response_alg: "none" is not one of RS256, ES256, EdDSA)")},
      {"symmetric signing", "PUT", "/api/v1/admin/clients/taken", R"({"id_token_signed_response_alg":"HS256"})", 400,
       badRequest(R"(id_token_signed_response_alg: "HS256" is not one of RS256, ES256, EdDSA)")},
      {"algorithm of another type", "POST", "/api/v1/admin/clients", R"({"name":"A","id_token_signed_response_alg":1})",
       400, kBadRequestBody},
      {"plain http after sign-out", "POST", "/api/v1/admin/clients",
       R"({"name":"A","post_logout_redirect_uris":["http://a.test/bye"]})", 400,
       badRequest(R"(post_logout_redirect_uris: "http://a.test/bye")" + https_only)},
      {"duplicate address after sign-out", "PUT", "/api/v1/admin/clients/taken",
       R"({"post_logout_redirect_uris":["https://a.test/","https://a.test/"]})", 400,
       badRequest(R"(post_logout_redirect_uris: "https://a.test/" is listed twice)")},
      {"back-channel address with a fragment", "POST", "/api/v1/admin/clients",
       R"({"name":"A","backchannel_logout_uri":"https://a.test/logout#x"})", 400,
       badRequest(R"(backchannel_logout_uri: "https://a.test/logout#x" has a fragment)")},
      {"back-channel address over plain http", "PUT", "/api/v1/admin/clients/taken",
       R"({"backchannel_logout_uri":"http://127.0.0.1.evil.example/logout"})", 400,
       badRequest(R"(backchannel_logout_uri: "http://127.0.0.1.evil.example/logout" has a malformed host or port)")},
      {"existing identifier", "POST", "/api/v1/admin/clients", R"({"client_id":"taken","name":"Again"})", 409,
       kAlreadyExistsBody},
      {"change without body", "PUT", "/api/v1/admin/clients/taken", "", 400, kBadRequestBody},
      {"change to an empty name", "PUT", "/api/v1/admin/clients/taken", R"({"name":""})", 400,
       badRequest("name must not be empty")},
      {"change with a bad address", "PUT", "/api/v1/admin/clients/taken", R"({"redirect_uris":["http://a.test/cb"]})",
       400, badRequest(R"(redirect_uris: "http://a.test/cb")" + https_only)},
      {"change with an unknown scope", "PUT", "/api/v1/admin/clients/taken", R"({"scopes":["x"]})", 400,
       badRequest(R"(scopes: "x" is not a scope of this service)")},
      {"change of active of another type", "PUT", "/api/v1/admin/clients/taken", R"({"is_active":0})", 400,
       kBadRequestBody},
      {"read unknown", "GET", "/api/v1/admin/clients/unknown", "", 404, kNotFoundBody},
      {"change unknown", "PUT", "/api/v1/admin/clients/unknown", R"({"name":"N"})", 404, kNotFoundBody},
      {"delete unknown", "DELETE", "/api/v1/admin/clients/unknown", "", 404, kNotFoundBody},
      {"rotate unknown", "POST", "/api/v1/admin/clients/unknown/secret", "", 404, kNotFoundBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = Admin(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.Header("content-type"), kJSON);
  }
  EXPECT_EQ(Scalar("SELECT string_agg(client_id || name || scopes || updated_at || id_token_signed_response_alg || "
                   "post_logout_redirect_uris || backchannel_logout_uri, ',' ORDER BY id) FROM oauth_clients"),
            before);
}

TEST_F(ClientsAPITest, OnlyAdministratorsReachTheClients) {
  app_.CreateUser("user@latchkey.test", "user-password");
  const std::string user_token =
      app_.Login(console_, "user@latchkey.test", "user-password", "profile:read").AccessToken;
  struct Route {
    const char* method;
    const char* target;
  };
  const Route routes[] = {{"GET", "/api/v1/admin/clients"},
                          {"POST", "/api/v1/admin/clients"},
                          {"GET", "/api/v1/admin/clients/console"},
                          {"PUT", "/api/v1/admin/clients/console"},
                          {"DELETE", "/api/v1/admin/clients/console"},
                          {"POST", "/api/v1/admin/clients/console/secret"}};
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    HttpResult anonymous = app_.Request(route.method, route.target, R"({"name":"X"})");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, kUnauthorizedBody);
    HttpResult user = app_.Request(route.method, route.target, R"({"name":"X"})", {TestApp::Bearer(user_token)});
    EXPECT_EQ(user.status, 403);
    EXPECT_EQ(user.body, kAdminRequiredBody);
  }
  EXPECT_EQ(Scalar("SELECT count(*) || name FROM oauth_clients GROUP BY name"), "1" + console_.record.Name);
  EXPECT_EQ(IntrospectStatus("console", "console-secret"), 200);
}

// Writes fail on a trigger; reads fail on a row whose time cannot be read.
TEST_F(ClientsAPITest, StoreFailuresAreAnsweredWithoutDetail) {
  ASSERT_EQ(Admin("POST", "/api/v1/admin/clients", R"({"client_id":"kept","name":"Kept"})").status, 201);
  app_.database().Exec(
      "INSERT INTO oauth_clients (client_id, client_secret, name, redirect_uris, grant_types, scopes, trusted, "
      "created_at) VALUES ('unreadable', '', 'U', '[]', '[]', '[]', false, 'infinity');"
      "CREATE FUNCTION refuse_writes() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'store is read-only'; END $$;"
      "CREATE TRIGGER refuse_writes BEFORE INSERT OR UPDATE OR DELETE ON oauth_clients "
      "FOR EACH STATEMENT EXECUTE FUNCTION refuse_writes();");
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/v1/admin/clients", ""},
      {"GET", "/api/v1/admin/clients/unreadable", ""},
      {"POST", "/api/v1/admin/clients", R"({"client_id":"new","name":"New"})"},
      {"PUT", "/api/v1/admin/clients/kept", R"({"name":"Renamed"})"},
      {"DELETE", "/api/v1/admin/clients/kept", ""},
      {"POST", "/api/v1/admin/clients/kept/secret", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpResult r = Admin(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kInternalBody);
  }
  EXPECT_EQ(Scalar("SELECT name || is_active FROM oauth_clients WHERE client_id = 'kept'"), "Kepttrue");
}

// Each change names the administrator, the action and the client, and never
// a secret.
TEST_F(ClientsAPITest, EveryChangeWritesOneAuditLine) {
  ::testing::internal::CaptureStderr();
  HttpResult created = Admin("POST", "/api/v1/admin/clients", R"({"client_id":"audited","name":"A"})");
  Admin("PUT", "/api/v1/admin/clients/audited", R"({"name":"B"})");
  Admin("PUT", "/api/v1/admin/clients/audited", R"({"is_active":false})");
  HttpResult rotated = Admin("POST", "/api/v1/admin/clients/audited/secret");
  Admin("DELETE", "/api/v1/admin/clients/audited");
  Admin("GET", "/api/v1/admin/clients");
  Admin("PUT", "/api/v1/admin/clients/audited", R"({"name":"C"})");  // gone: no change, no line
  std::string err = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> audit = latchkey::testing::AuditLines(err);
  const std::string who = R"(","actor":")" + ToString(admin_.ID) + R"(","client_id":"audited"})";
  EXPECT_EQ(audit,
            (std::vector<std::string>{R"({"audit":"create_client)" + who, R"({"audit":"update_client)" + who,
                                      R"({"audit":"deactivate_client)" + who, R"({"audit":"rotate_client_secret)" + who,
                                      R"({"audit":"delete_client)" + who}));
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(err.find(std::string(created.JSON().as_object().at("client_secret").as_string())), std::string::npos);
  EXPECT_EQ(err.find(std::string(rotated.JSON().as_object().at("client_secret").as_string())), std::string::npos);
}

}  // namespace
}  // namespace latchkey::handlers
