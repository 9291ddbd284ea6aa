// Token introspection for resource servers, over HTTP against real stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/app.h"
#include "util/uuid.h"

namespace latchkey::handlers {
namespace {

using latchkey::testing::FormEncode;
using latchkey::testing::Headers;
using latchkey::testing::HttpResult;
using latchkey::testing::TestApp;

constexpr char kJSON[] = "application/json; charset=utf-8";
constexpr char kInactive[] = R"({"active":false,"sub":"","is_admin":false,"positions":null,"permissions":null})";
constexpr char kMissingToken[] = R"({"error":"missing token"})";
constexpr char kInvalidClient[] = R"({"error":"invalid_client"})";

const Headers kJSONBody{{"Content-Type", "application/json"}};
const Headers kFormBody{{"Content-Type", "application/x-www-form-urlencoded"}};

std::string tokenJSON(const std::string& token) {
  return boost::json::serialize(boost::json::object{{"token", token}});
}

std::string multipart(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n--" +
         boundary + "--\r\n";
}

void check(Error err) { EXPECT_FALSE(err) << ErrorText(err); }

// A list of records as their codes.
std::vector<std::string> codes(const boost::json::value& list) {
  std::vector<std::string> out;
  for (const auto& e : list.as_array()) out.emplace_back(e.as_object().at("code").as_string());
  return out;
}

class IntrospectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = app_.CreateClient("web", "web-secret", /*trusted=*/true);
    resource_ = app_.CreateClient("resource", "resource-secret", /*trusted=*/false);
    user_ = app_.CreateUser("ann@latchkey.test", "ann-password");
    pair_ = app_.Login(web_, "ann@latchkey.test", "ann-password", "profile:read profile:consent:delete");
    ASSERT_FALSE(pair_.AccessToken.empty());
  }

  // An introspection by the resource server.
  HttpResult Introspect(const std::string& body, Headers headers, const std::string& query = "") {
    headers.push_back(TestApp::Basic("resource", "resource-secret"));
    return app_.Request("POST", "/oauth/introspect" + query, body, headers);
  }

  std::string ActiveWithout() const {
    return R"({"active":true,"sub":")" + ToString(user_.ID) +
           R"(","is_admin":false,"positions":[],"permissions":[],"second_factor":false})";
  }

  TestApp app_;
  latchkey::testing::TestClient web_;
  latchkey::testing::TestClient resource_;
  models::User user_;
  services::TokenPair pair_;
};

TEST_F(IntrospectTest, MissingTokenIsRefusedBeforeTheClientIsChecked) {
  const std::string& t = pair_.AccessToken;
  struct Case {
    const char* name;
    std::string body;
    Headers headers;
    bool credentials;
  };
  const Case cases[] = {
      {"empty post without credentials", "", {}, false},
      {"empty post", "", {}, true},
      {"json body without content type", tokenJSON(t), {}, true},
      {"json body without content type or credentials", tokenJSON(t), {}, false},
      {"json empty token", tokenJSON(""), kJSONBody, true},
      {"json token not text", R"({"token":123})", kJSONBody, true},
      {"json token null", R"({"token":null})", kJSONBody, true},
      {"malformed json", R"({"token":)", kJSONBody, true},
      {"json array", "[\"" + t + "\"]", kJSONBody, true},
      {"form body labelled json", "token=" + t, kJSONBody, true},
      {"form empty token", "token=", kFormBody, true},
      {"form other field", "access_token=" + t, kFormBody, true},
      {"json body labelled form", tokenJSON(t), kFormBody, true},
      {"unknown content type", "token=" + t, {{"Content-Type", "text/plain"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = c.headers;
    if (c.credentials) headers.push_back(TestApp::Basic("resource", "resource-secret"));
    HttpResult r = app_.Request("POST", "/oauth/introspect", c.body, headers);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kMissingToken);
    EXPECT_EQ(r.Header("content-type"), kJSON);
    EXPECT_EQ(r.Header("www-authenticate"), std::nullopt);
  }
}

TEST_F(IntrospectTest, TokenIsReadWhereTheContentTypeSays) {
  const std::string& t = pair_.AccessToken;
  struct Case {
    const char* name;
    std::string body;
    Headers headers;
    std::string query;
  };
  const Case cases[] = {
      {"json", tokenJSON(t), kJSONBody, ""},
      {"json with charset", tokenJSON(t), {{"Content-Type", "Application/JSON; charset=utf-8"}}, ""},
      {"form", FormEncode({{"token", t}}), kFormBody, ""},
      {"form with charset",
       FormEncode({{"token_type_hint", "access_token"}, {"token", t}}),
       {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}},
       ""},
      {"query without content type", tokenJSON("ignored"), {}, "?token=" + t},
      {"query with an empty form", "", kFormBody, "?token=" + t},
      {"form body before query", FormEncode({{"token", t}}), kFormBody, "?token=bogus"},
      {"multipart", multipart("Xy9z", "token", t), {{"Content-Type", "multipart/form-data; boundary=Xy9z"}}, ""},
      {"blanks around json token", tokenJSON("  " + t + "\t"), kJSONBody, ""},
      {"blanks around form token", FormEncode({{"token", " " + t + " "}}), kFormBody, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = Introspect(c.body, c.headers, c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ActiveWithout());
    EXPECT_EQ(r.Header("content-type"), kJSON);
  }
}

TEST_F(IntrospectTest, OnlyAuthenticatedClientsGetAnAnswer) {
  app_.CreateClient("retired", "retired-secret", /*trusted=*/false);
  app_.CreateClient("public-app", "", /*trusted=*/true);
  app_.database().Exec("UPDATE oauth_clients SET is_active = false WHERE client_id = 'retired'");
  struct Case {
    const char* name;
    Headers headers;
  };
  const Case cases[] = {
      {"no authorization", {}},
      {"bearer instead of basic", {TestApp::Bearer(pair_.AccessToken)}},
      {"malformed basic", {{"Authorization", "Basic not*base64"}}},
      {"wrong secret", {TestApp::Basic("resource", "wrong-secret")}},
      {"unknown client", {TestApp::Basic("nobody", "resource-secret")}},
      {"inactive client", {TestApp::Basic("retired", "retired-secret")}},
      // A client without a stored secret cannot prove who it is.
      {"public client without secret", {TestApp::Basic("public-app", "")}},
      {"public client with some secret", {TestApp::Basic("public-app", "anything")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = c.headers;
    headers.insert(headers.end(), kJSONBody.begin(), kJSONBody.end());
    HttpResult r = app_.Request("POST", "/oauth/introspect", tokenJSON(pair_.AccessToken), headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kInvalidClient);
    EXPECT_EQ(r.Header("www-authenticate"), "Basic realm=\"oauth\"");
    EXPECT_EQ(r.Header("content-type"), kJSON);
  }

  // Any authenticated client may introspect, not only the one that holds the token.
  HttpResult r = app_.Request("POST", "/oauth/introspect", tokenJSON(pair_.AccessToken),
                              {kJSONBody[0], TestApp::Basic("web", "web-secret")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ActiveWithout());
}

TEST_F(IntrospectTest, TokensThatStandForNoOneAreInactive) {
  std::string altered = pair_.AccessToken;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"unknown", "not-a-token"},
      {"altered", altered},
      {"refresh token", pair_.RefreshToken},
      {"only blanks", "   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = Introspect(tokenJSON(c.token), kJSONBody);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kInactive);
  }
}

TEST_F(IntrospectTest, RevokedConsentAndDeletedAccountMakeTheTokenInactive) {
  HttpResult revoked = app_.Request("DELETE", "/api/v1/me/consent/web", "", {TestApp::Bearer(pair_.AccessToken)});
  ASSERT_EQ(revoked.status, 204) << revoked.body;
  EXPECT_EQ(Introspect(tokenJSON(pair_.AccessToken), kJSONBody).body, kInactive);

  const services::TokenPair third = app_.Login(web_, "ann@latchkey.test", "ann-password", "profile:read");
  ASSERT_FALSE(third.AccessToken.empty());
  EXPECT_EQ(Introspect(tokenJSON(third.AccessToken), kJSONBody).body, ActiveWithout());
  app_.database().Exec("DELETE FROM users WHERE id = '" + ToString(user_.ID) + "'");
  EXPECT_EQ(Introspect(tokenJSON(third.AccessToken), kJSONBody).body, kInactive);
}

TEST_F(IntrospectTest, AdministratorFlagIsReadAtEachRequest) {
  app_.database().Exec("UPDATE users SET is_admin = true WHERE id = '" + ToString(user_.ID) + "'");
  EXPECT_EQ(Introspect(tokenJSON(pair_.AccessToken), kJSONBody).body,
            R"({"active":true,"sub":")" + ToString(user_.ID) +
                R"(","is_admin":true,"positions":[],"permissions":[],"second_factor":false})");
}

// Two positions share a permission; one has no en translation. Changes made
// through the administration API show in the next introspection.
TEST_F(IntrospectTest, ReportsCurrentPositionsAndTheirPermissions) {
  auto& repo = app_.position_repo();
  check(repo.CreatePermission("docs.read", std::string("Read documents")));
  check(repo.CreatePermission("docs.write", std::nullopt));
  check(repo.CreatePermission("hr.view", std::string("See staff records")));
  check(repo.UpsertPositionForLocale("editor", "en", "Editor", std::string("Edits documents")));
  check(repo.UpsertPositionForLocale("editor", "ru", "Редактор", std::nullopt));
  check(repo.UpsertPositionForLocale("reviewer", "ru", "Рецензент", std::string("Проверяет")));
  auto editor = repo.GetPositionByCode("editor");
  auto reviewer = repo.GetPositionByCode("reviewer");
  ASSERT_TRUE(editor && reviewer);
  for (const auto& [position, permission] : std::vector<std::pair<UUID, std::string>>{{editor->ID, "docs.read"},
                                                                                      {editor->ID, "docs.write"},
                                                                                      {reviewer->ID, "docs.read"},
                                                                                      {reviewer->ID, "hr.view"}}) {
    auto p = repo.GetPermissionByCode(permission);
    ASSERT_TRUE(p);
    check(repo.AddPermissionToPosition(position, p->ID));
  }
  for (const UUID& position : {editor->ID, reviewer->ID}) {
    check(repo.AssignPosition(user_.ID, position, std::nullopt, std::nullopt, std::nullopt));
  }

  // The request's locale does not matter: names are always the en ones.
  HttpResult r = Introspect(tokenJSON(pair_.AccessToken), {kJSONBody[0], {"X-Locale", "ru"}});
  ASSERT_EQ(r.status, 200);
  const boost::json::object o = r.JSON().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "sub", "is_admin", "positions", "permissions", "second_factor"}));
  EXPECT_TRUE(o.at("active").as_bool());
  EXPECT_EQ(o.at("sub").as_string(), ToString(user_.ID));
  EXPECT_FALSE(o.at("is_admin").as_bool());
  EXPECT_EQ(codes(o.at("permissions")), (std::vector<std::string>{"docs.read", "docs.write", "hr.view"}));
  EXPECT_EQ(o.at("permissions").as_array()[0].as_object().at("description").as_string(), "Read documents");
  const auto& positions = o.at("positions").as_array();
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[0].as_object().at("code").as_string(), "editor");
  EXPECT_EQ(positions[0].as_object().at("name").as_string(), "Editor");
  EXPECT_EQ(positions[0].as_object().at("description").as_string(), "Edits documents");
  EXPECT_EQ(codes(positions[0].as_object().at("permissions")), (std::vector<std::string>{"docs.read", "docs.write"}));
  EXPECT_EQ(positions[1].as_object().at("code").as_string(), "reviewer");
  EXPECT_EQ(positions[1].as_object().at("name").as_string(), "reviewer");
  EXPECT_FALSE(positions[1].as_object().contains("description"));
  EXPECT_EQ(codes(positions[1].as_object().at("permissions")), (std::vector<std::string>{"docs.read", "hr.view"}));

  app_.CreateUser("root@latchkey.test", "root-password", /*is_admin=*/true);
  const std::string admin_token = app_.Login(web_, "root@latchkey.test", "root-password", "profile:read").AccessToken;
  ASSERT_FALSE(admin_token.empty());
  const std::string held = "/api/v1/admin/users/" + ToString(user_.ID) + "/positions/";

  ASSERT_EQ(app_.Request("DELETE", held + "reviewer", "", {TestApp::Bearer(admin_token)}).status, 204);
  r = Introspect(tokenJSON(pair_.AccessToken), kJSONBody);
  EXPECT_EQ(codes(r.JSON().as_object().at("positions")), (std::vector<std::string>{"editor"}));
  EXPECT_EQ(codes(r.JSON().as_object().at("permissions")), (std::vector<std::string>{"docs.read", "docs.write"}));

  ASSERT_EQ(app_.Request("DELETE", "/api/v1/admin/positions/editor", "", {TestApp::Bearer(admin_token)}).status, 204);
  EXPECT_EQ(Introspect(tokenJSON(pair_.AccessToken), kJSONBody).body, ActiveWithout());
}

TEST_F(IntrospectTest, UnreadableRoleDataIsInactive) {
  app_.database().Exec("DROP TABLE user_positions CASCADE");
  HttpResult r = Introspect(tokenJSON(pair_.AccessToken), kJSONBody);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kInactive);
}

}  // namespace
}  // namespace latchkey::handlers
