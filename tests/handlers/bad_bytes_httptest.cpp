// Text that no column can hold (a NUL byte, malformed UTF-8), sent wherever
// outside text enters: bodies, path parameters, form and query fields and
// credentials. Each is a bad request, or an identifier that names nothing;
// never a store failure, and nothing changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app.h"
#include "support/error_bodies.h"

using latchkey::testing::kBadRequestBody;
using latchkey::testing::kNotFoundBody;

namespace latchkey {
namespace {

using testing::HttpResult;
using testing::TestApp;

constexpr char kJSON[] = "application/json";
constexpr char kForm[] = "application/x-www-form-urlencoded";

class BadBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = app_.CreateClient("bytes-console", "console-secret", /*trusted=*/true);
    admin_ = app_.CreateUser("admin@bytes.test", "admin-password", /*is_admin=*/true);
    token_ =
        app_.Login(client_, "admin@bytes.test", "admin-password", "profile:read profile:edit profile:consent:delete")
            .AccessToken;
    ASSERT_FALSE(token_.empty());
    ASSERT_EQ(Admin("POST", "/api/v1/admin/positions", R"({"code":"editor","name":"Editor"})").status, 204);
    ASSERT_EQ(Admin("POST", "/api/v1/admin/permissions", R"({"code":"docs.read"})").status, 204);
  }

  HttpResult Admin(const std::string& method, const std::string& target, const std::string& body = "",
                   const char* type = kJSON) {
    return app_.Request(method, target, body, {TestApp::Bearer(token_), {"Content-Type", type}});
  }

  // Everything the requests could have changed, as one text.
  std::string State() {
    return app_.database().Scalar(
        "SELECT concat_ws('|', (SELECT string_agg(email || ':' || first_name, ',' ORDER BY email) FROM users), "
        "(SELECT string_agg(code, ',' ORDER BY code) FROM permissions), "
        "(SELECT string_agg(code, ',' ORDER BY code) FROM positions), "
        "(SELECT count(*) FROM position_translations), (SELECT count(*) FROM user_positions), "
        "(SELECT count(*) FROM position_permissions), (SELECT count(*) FROM refresh_tokens))");
  }

  TestApp app_;
  testing::TestClient client_;
  models::User admin_;
  std::string token_;
};

TEST_F(BadBytesTest, UnstorableTextIsABadRequestOrNamesNothing) {
  const std::string user = "/api/v1/admin/users/" + ToString(admin_.ID) + "/positions";
  const std::string before = State();
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int want_status;
    std::string want_body;  // empty: not compared
  };
  const Case cases[] = {
      {"NUL in a registered e-mail", "POST", "/api/v1/auth/register",
       R"({"email":"a\u0000@x.test","password":"long-enough-1","first_name":"Ada","second_name":"Lovelace",)"
       R"("sex":"FEMALE"})",
       400, kBadRequestBody},
      {"NUL in a new first name", "PATCH", "/api/v1/me", R"({"first_name":"Ad\u0000a"})", 400, kBadRequestBody},
      {"NUL in a permission code", "POST", "/api/v1/admin/permissions", R"({"code":"docs\u0000.write"})", 400,
       kBadRequestBody},
      {"NUL in a description", "PUT", "/api/v1/admin/permissions/docs.read", R"({"description":"a\u0000"})", 400,
       kBadRequestBody},
      {"NUL in a position name", "POST", "/api/v1/admin/positions", R"({"code":"x","name":"Ed\u0000itor"})", 400,
       kBadRequestBody},
      {"NUL in an assigned position code", "POST", user, R"({"position_code":"edi\u0000tor"})", 400, kBadRequestBody},
      {"NUL in a permission code path", "PUT", "/api/v1/admin/permissions/docs%00read", R"({"description":"d"})", 400,
       kBadRequestBody},
      {"latin-1 byte in a permission code path", "DELETE", "/api/v1/admin/permissions/d%FCcs", "", 400,
       kBadRequestBody},
      {"overlong form in a position code path", "PUT", "/api/v1/admin/positions/editor%C0%AF", R"({"name":"N"})", 400,
       kBadRequestBody},
      {"cut sequence in a position code path", "DELETE", "/api/v1/admin/positions/editor%E2%82", "", 400,
       kBadRequestBody},
      {"NUL in a linked permission code path", "DELETE", "/api/v1/admin/positions/editor/permissions/docs%00", "", 400,
       kBadRequestBody},
      {"NUL in a linking position code path", "POST", "/api/v1/admin/positions/ed%00itor/permissions",
       R"({"permission_code":"docs.read"})", 400, kBadRequestBody},
      {"NUL in a revoked position code path", "DELETE", user + "/edi%00tor", "", 400, kBadRequestBody},
      {"NUL in a consent's client id", "DELETE", "/api/v1/me/consent/bytes%00console", "", 404, kNotFoundBody},
      {"invalid UTF-8 in a consent's client id", "DELETE", "/api/v1/me/consent/%FF", "", 404, kNotFoundBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = c.target == "/api/v1/auth/register"
                       ? app_.Request(c.method, c.target, c.body, {TestApp::Basic("bytes-console", "console-secret")})
                       : Admin(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (!c.want_body.empty()) {
      EXPECT_EQ(r.body, c.want_body);
    }
  }
  EXPECT_EQ(State(), before);
}

TEST_F(BadBytesTest, OAuthEndpointsTreatUnstorableIdentifiersAsUnknown) {
  const std::string before = State();
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::string type;
    int want_status;
    std::string want_error;  // the "error" member; empty: no body expected
  };
  const Case cases[] = {
      {"revocation with a NUL client id", "POST", "/oauth/revoke", "client_id=%00&token=x", kForm, 200, ""},
      {"revocation with a latin-1 client id", "POST", "/oauth/revoke", "client_id=%FC&token=x", kForm, 200, ""},
      {"token with a NUL client id", "POST", "/oauth/token",
       "grant_type=refresh_token&refresh_token=x&client_id=a%00b&client_secret=s", kForm, 401, "invalid_client"},
      {"introspection with a NUL client id", "POST", "/oauth/introspect", "token=x&client_id=%00&client_secret=s",
       kForm, 401, "invalid_client"},
      {"sign-in with a NUL e-mail", "POST", "/oauth/session/login",
       R"({"session":"s","email":"admin\u0000@bytes.test","password":"admin-password"})", kJSON, 400,
       "invalid_request"},
      {"session token with NUL", "GET", "/oauth/session/ab%00cd", "", "", 400, "invalid_grant"},
      {"authorization with a NUL client id", "GET",
       "/oauth/authorize?client_id=%00&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&code_challenge=c", "", "", 400, ""},
      {"authorization with a latin-1 state", "GET",
       "/oauth/authorize?client_id=bytes-console&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&state=%FC&"
       "code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256",
       "", "", 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Headers headers;
    if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
    HttpResult r = app_.Request(c.method, c.target, c.body, headers);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (!c.want_error.empty()) {
      boost::json::value v = r.JSON();
      ASSERT_TRUE(v.is_object()) << r.body;
      EXPECT_EQ(v.as_object().at("error"), c.want_error.c_str()) << r.body;
    }
  }
  // A NUL in Basic credentials names no client either.
  HttpResult basic = app_.Request("POST", "/oauth/introspect", "token=x",
                                  {{"Content-Type", kForm}, TestApp::Basic(std::string("bytes\0console", 13), "s")});
  EXPECT_EQ(basic.status, 401) << basic.body;
  EXPECT_EQ(State(), before);
}

}  // namespace
}  // namespace latchkey
