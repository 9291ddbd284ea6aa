// The administration API over permissions, positions and their links,
// exercised over HTTP against real stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "handlers/position_lines.h"
#include "support/app.h"
#include "support/audit_lines.h"
#include "support/error_bodies.h"
#include "util/time.h"
#include "util/uuid.h"

using latchkey::testing::kAdminRequiredBody;
using latchkey::testing::kBadRequestBody;
using latchkey::testing::kInternalBody;
using latchkey::testing::kNotFoundBody;

namespace latchkey::handlers {
namespace {

using latchkey::testing::Headers;
using latchkey::testing::HttpResult;
using latchkey::testing::TestApp;

constexpr char kJSON[] = "application/json; charset=utf-8";

void expectError(const HttpResult& r, int status, const char* body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("content-type"), kJSON);
}

void expectNoContent(const HttpResult& r) {
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
}

// A permission listing as "code:description" lines.
std::vector<std::string> permissionLines(const HttpResult& r) {
  std::vector<std::string> out;
  boost::json::value v = r.JSON();
  if (!v.is_array()) {
    ADD_FAILURE() << "not a list: " << r.body;
    return out;
  }
  for (const auto& e : v.as_array()) {
    const auto& o = e.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "code", "description", "created_at"}));
    const std::string id(o.at("id").as_string());
    auto parsed = ParseUUID(id);
    EXPECT_TRUE(parsed && ToString(*parsed) == id) << id;
    EXPECT_TRUE(ParseRFC3339(std::string(o.at("created_at").as_string())));
    out.push_back(std::string(o.at("code").as_string()) + ":" + std::string(o.at("description").as_string()));
  }
  return out;
}

using latchkey::testing::positionLines;

class AdminAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = app_.CreateClient("console", "console-secret", /*trusted=*/true);
    admin_ = app_.CreateUser("admin@latchkey.test", "admin-password", /*is_admin=*/true);
    token_ = app_.Login(client_, "admin@latchkey.test", "admin-password", "profile:read").AccessToken;
    ASSERT_FALSE(token_.empty());
  }

  HttpResult Admin(const std::string& method, const std::string& target, const std::string& body = "",
                   Headers headers = {}) {
    headers.push_back(TestApp::Bearer(token_));
    return app_.Request(method, target, body, headers);
  }

  std::string Scalar(const std::string& sql) { return app_.database().Scalar(sql); }

  TestApp app_;
  latchkey::testing::TestClient client_;
  models::User admin_;
  std::string token_;
};

TEST_F(AdminAPITest, NonAdministratorIsRefusedEverywhereAndChangesNothing) {
  expectNoContent(Admin("POST", "/api/v1/admin/permissions", R"({"code":"docs.read","description":"keep"})"));
  expectNoContent(Admin("POST", "/api/v1/admin/positions", R"({"code":"editor","name":"Editor"})"));
  const models::User user = app_.CreateUser("plain@latchkey.test", "plain-password");
  const std::string plain = app_.Login(client_, "plain@latchkey.test", "plain-password", "profile:read").AccessToken;
  ASSERT_FALSE(plain.empty());
  const std::string users = "/api/v1/admin/users/" + ToString(user.ID) + "/positions";

  struct Case {
    const char* method;
    std::string target;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/v1/admin/permissions", ""},
      {"POST", "/api/v1/admin/permissions", R"({"code":"hr.view"})"},
      {"PUT", "/api/v1/admin/permissions/docs.read", R"({"description":"changed"})"},
      {"DELETE", "/api/v1/admin/permissions/docs.read", ""},
      {"GET", "/api/v1/admin/positions", ""},
      {"POST", "/api/v1/admin/positions", R"({"code":"hacker","name":"Hacker"})"},
      {"PUT", "/api/v1/admin/positions/editor", R"({"name":"Changed"})"},
      {"DELETE", "/api/v1/admin/positions/editor", ""},
      {"POST", "/api/v1/admin/positions/editor/permissions", R"({"permission_code":"docs.read"})"},
      {"DELETE", "/api/v1/admin/positions/editor/permissions/docs.read", ""},
      {"POST", users, R"({"position_code":"editor"})"},
      {"DELETE", users + "/editor", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    expectError(app_.Request(c.method, c.target, c.body, {TestApp::Bearer(plain)}), 403, kAdminRequiredBody);
  }

  EXPECT_EQ(permissionLines(Admin("GET", "/api/v1/admin/permissions")), (std::vector<std::string>{"docs.read:keep"}));
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions")),
            (std::vector<std::string>{"editor|Editor|<none>|"}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_positions"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM position_permissions"), "0");
}

TEST_F(AdminAPITest, ListingsOfEmptyTablesAreNull) {
  for (const char* target : {"/api/v1/admin/permissions", "/api/v1/admin/positions"}) {
    SCOPED_TRACE(target);
    HttpResult r = Admin("GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(r.Header("content-type"), kJSON);
  }
}

TEST_F(AdminAPITest, PermissionsAreCreatedChangedAndDeleted) {
  expectNoContent(
      Admin("POST", "/api/v1/admin/permissions", R"({"code":"reports.read","description":"Read reports"})"));
  expectNoContent(Admin("POST", "/api/v1/admin/permissions", R"({"code":"audit.view"})"));
  expectNoContent(Admin("POST", "/api/v1/admin/permissions", R"({"code":"billing.edit","description":null})"));
  EXPECT_EQ(permissionLines(Admin("GET", "/api/v1/admin/permissions")),
            (std::vector<std::string>{"audit.view:", "billing.edit:", "reports.read:Read reports"}));
  EXPECT_EQ(Scalar("SELECT description IS NULL FROM permissions WHERE code = 'billing.edit'"), "t");

  expectNoContent(Admin("PUT", "/api/v1/admin/permissions/audit.view", R"({"description":"See the audit trail"})"));
  expectNoContent(Admin("PUT", "/api/v1/admin/permissions/reports.read", "{}"));
  expectNoContent(Admin("PUT", "/api/v1/admin/permissions/ghost", R"({"description":"nobody"})"));
  expectNoContent(Admin("DELETE", "/api/v1/admin/permissions/billing.edit"));
  expectNoContent(Admin("DELETE", "/api/v1/admin/permissions/ghost"));

  EXPECT_EQ(permissionLines(Admin("GET", "/api/v1/admin/permissions")),
            (std::vector<std::string>{"audit.view:See the audit trail", "reports.read:"}));
  EXPECT_EQ(Scalar("SELECT description IS NULL FROM permissions WHERE code = 'reports.read'"), "t");
}

TEST_F(AdminAPITest, DuplicatePermissionIsAnInternalError) {
  expectNoContent(Admin("POST", "/api/v1/admin/permissions", R"({"code":"docs.read","description":"first"})"));
  expectError(Admin("POST", "/api/v1/admin/permissions", R"({"code":"docs.read","description":"second"})"), 500,
              kInternalBody);
  EXPECT_EQ(permissionLines(Admin("GET", "/api/v1/admin/permissions")), (std::vector<std::string>{"docs.read:first"}));
}

TEST_F(AdminAPITest, BodiesAreJSONWhateverTheContentType) {
  expectNoContent(
      Admin("POST", "/api/v1/admin/permissions", R"({"code":"a.plain"})", {{"Content-Type", "text/plain"}}));
  expectNoContent(Admin("POST", "/api/v1/admin/permissions", R"({"code":"b.form","unknown":[1,2]})",
                        {{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(permissionLines(Admin("GET", "/api/v1/admin/permissions")),
            (std::vector<std::string>{"a.plain:", "b.form:"}));
}

TEST_F(AdminAPITest, BadBodiesAreRefusedAndChangeNothing) {
  expectNoContent(Admin("POST", "/api/v1/admin/permissions", R"({"code":"perm","description":"keep"})"));
  expectNoContent(Admin("POST", "/api/v1/admin/positions", R"({"code":"pos","name":"Keep","description":"kept"})"));
  const std::string assign = "/api/v1/admin/users/" + ToString(admin_.ID) + "/positions";

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    const char* body;
  };
  const Case cases[] = {
      {"create permission without body", "POST", "/api/v1/admin/permissions", ""},
      {"create permission malformed", "POST", "/api/v1/admin/permissions", R"({"code":)"},
      {"create permission not an object", "POST", "/api/v1/admin/permissions", R"(["perm2"])"},
      {"create permission without code", "POST", "/api/v1/admin/permissions", R"({"description":"d"})"},
      {"create permission empty code", "POST", "/api/v1/admin/permissions", R"({"code":""})"},
      {"create permission code not text", "POST", "/api/v1/admin/permissions", R"({"code":5})"},
      {"create permission description not text", "POST", "/api/v1/admin/permissions",
       R"({"code":"perm2","description":7})"},
      {"update permission without body", "PUT", "/api/v1/admin/permissions/perm", ""},
      {"update permission description not text", "PUT", "/api/v1/admin/permissions/perm", R"({"description":true})"},
      {"update permission not an object", "PUT", "/api/v1/admin/permissions/perm", R"("changed")"},
      {"upsert position without body", "POST", "/api/v1/admin/positions", ""},
      {"upsert position without code", "POST", "/api/v1/admin/positions", R"({"name":"Other"})"},
      {"upsert position without name", "POST", "/api/v1/admin/positions", R"({"code":"pos"})"},
      {"upsert position empty name", "POST", "/api/v1/admin/positions", R"({"code":"pos","name":""})"},
      {"upsert position code not text", "POST", "/api/v1/admin/positions", R"({"code":1,"name":"Other"})"},
      {"upsert position description not text", "POST", "/api/v1/admin/positions",
       R"({"code":"pos","name":"Other","description":{}})"},
      {"update position without body", "PUT", "/api/v1/admin/positions/pos", ""},
      {"update position without name", "PUT", "/api/v1/admin/positions/pos", R"({"description":"d"})"},
      {"update position name not text", "PUT", "/api/v1/admin/positions/pos", R"({"name":["Other"]})"},
      {"link without body", "POST", "/api/v1/admin/positions/pos/permissions", ""},
      {"link without permission code", "POST", "/api/v1/admin/positions/pos/permissions", "{}"},
      {"link empty permission code", "POST", "/api/v1/admin/positions/pos/permissions", R"({"permission_code":""})"},
      {"link permission code not text", "POST", "/api/v1/admin/positions/pos/permissions", R"({"permission_code":42})"},
      {"assign without body", "POST", assign, ""},
      {"assign without position code", "POST", assign, R"({"valid_from":"2024-01-01T00:00:00Z"})"},
      {"assign malformed start", "POST", assign, R"({"position_code":"pos","valid_from":"yesterday"})"},
      {"assign end without zone", "POST", assign, R"({"position_code":"pos","valid_to":"2030-01-01"})"},
      {"assign end not text", "POST", assign, R"({"position_code":"pos","valid_to":1893456000})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(Admin(c.method, c.target, c.body), 400, kBadRequestBody);
  }

  EXPECT_EQ(permissionLines(Admin("GET", "/api/v1/admin/permissions")), (std::vector<std::string>{"perm:keep"}));
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions")), (std::vector<std::string>{"pos|Keep|kept|"}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM position_permissions"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_positions"), "0");
}

TEST_F(AdminAPITest, TranslationsFollowTheRequestLocale) {
  expectNoContent(Admin("POST", "/api/v1/admin/positions",
                        R"({"code":"lead","name":"Руководитель","description":"Ведёт команду"})",
                        {{"X-Locale", "RU"}}));
  EXPECT_EQ(Scalar("SELECT string_agg(locale, ',') FROM position_translations"), "ru");
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions", "", {{"X-Locale", "ru"}})),
            (std::vector<std::string>{"lead|Руководитель|Ведёт команду|"}));
  // Without an en translation the code stands in for the name.
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions")), (std::vector<std::string>{"lead|lead|<none>|"}));

  expectNoContent(Admin("POST", "/api/v1/admin/positions", R"({"code":"lead","name":"Coordinator"})"));
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions")),
            (std::vector<std::string>{"lead|Coordinator|<none>|"}));
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions", "", {{"X-Locale", "RU"}})),
            (std::vector<std::string>{"lead|Руководитель|Ведёт команду|"}));

  // Accept-Language is one opaque locale, not a list of ranges.
  const Headers browser{{"Accept-Language", "ru-RU,ru;q=0.9"}};
  expectNoContent(Admin("POST", "/api/v1/admin/positions", R"({"code":"dev","name":"Разработчик"})", browser));
  EXPECT_EQ(Scalar("SELECT locale FROM position_translations t JOIN positions p ON p.id = t.position_id "
                   "WHERE p.code = 'dev'"),
            "ru-ru,ru;q=0.9");
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions", "", browser)),
            (std::vector<std::string>{"lead|lead|<none>|", "dev|Разработчик|<none>|"}));
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions", "", {{"X-Locale", "ru"}})),
            (std::vector<std::string>{"dev|dev|<none>|", "lead|Руководитель|Ведёт команду|"}));
  // X-Locale wins over Accept-Language.
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions", "",
                                {{"Accept-Language", "ru-RU,ru;q=0.9"}, {"X-Locale", "en"}})),
            (std::vector<std::string>{"lead|Coordinator|<none>|", "dev|dev|<none>|"}));
}

// A locale header is not always valid UTF-8; its malformed bytes must not make
// the store refuse the statement. They stand for U+FFFD, like any decoder's
// replacement character, so writing and reading under that header agree.
TEST_F(AdminAPITest, LocaleWithMalformedBytesStillReadsAndWrites) {
  const Headers latin1{{"X-Locale", "D\xC4"}};  // "DÄ" sent as Latin-1
  expectNoContent(Admin("POST", "/api/v1/admin/positions", R"({"code":"lead","name":"Leiter"})", latin1));
  EXPECT_EQ(Scalar("SELECT locale FROM position_translations"), "d\xEF\xBF\xBD");
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions", "", latin1)),
            (std::vector<std::string>{"lead|Leiter|<none>|"}));
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions", "", {{"Accept-Language", "\xFF"}})),
            (std::vector<std::string>{"lead|lead|<none>|"}));
}

TEST_F(AdminAPITest, UpsertWithoutDescriptionClearsItInThatLocaleOnly) {
  expectNoContent(Admin("POST", "/api/v1/admin/positions",
                        R"({"code":"ops","name":"Operations","description":"Keeps things running"})"));
  expectNoContent(Admin("POST", "/api/v1/admin/positions",
                        R"({"code":"ops","name":"Эксплуатация","description":"Следит за работой"})",
                        {{"X-Locale", "ru"}}));
  expectNoContent(Admin("POST", "/api/v1/admin/positions", R"({"code":"ops","name":"Operations team"})"));

  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions")),
            (std::vector<std::string>{"ops|Operations team|<none>|"}));
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions", "", {{"X-Locale", "ru"}})),
            (std::vector<std::string>{"ops|Эксплуатация|Следит за работой|"}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM positions"), "1");
  EXPECT_EQ(Scalar("SELECT description IS NULL FROM position_translations WHERE locale = 'en'"), "t");
}

TEST_F(AdminAPITest, PutOnANewCodeCreatesThePositionFromThePath) {
  expectNoContent(Admin("PUT", "/api/v1/admin/positions/auditor", R"({"name":"Auditor","code":"other"})"));
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions")),
            (std::vector<std::string>{"auditor|Auditor|<none>|"}));

  // A code member is no part of this body, whatever its type.
  expectNoContent(Admin("PUT", "/api/v1/admin/positions/auditor",
                        R"({"name":"Chief auditor","description":"Signs off","code":5})"));
  expectNoContent(Admin("PUT", "/api/v1/admin/positions/clerk", R"({"name":"Archive clerk"})"));
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions")),
            (std::vector<std::string>{"clerk|Archive clerk|<none>|", "auditor|Chief auditor|Signs off|"}));
}

TEST_F(AdminAPITest, PermissionsAreLinkedToPositionsOnce) {
  for (const char* body : {R"({"code":"a.read"})", R"({"code":"b.write"})"}) {
    expectNoContent(Admin("POST", "/api/v1/admin/permissions", body));
  }
  for (const char* body : {R"({"code":"lead","name":"Lead"})", R"({"code":"idle","name":"Idle"})"}) {
    expectNoContent(Admin("POST", "/api/v1/admin/positions", body));
  }

  struct Case {
    const char* name;
    std::string position;
    const char* permission;
    int status;
  };
  const Case links[] = {
      {"unknown position", "ghost", "a.read", 404},
      {"unknown permission", "lead", "ghost", 404},
      {"position code is case-sensitive", "LEAD", "a.read", 404},
      {"first link", "lead", "b.write", 204},
      {"same link again", "lead", "b.write", 204},
      {"second permission", "lead", "a.read", 204},
  };
  for (const Case& c : links) {
    SCOPED_TRACE(c.name);
    HttpResult r = Admin("POST", "/api/v1/admin/positions/" + c.position + "/permissions",
                         std::string(R"({"permission_code":")") + c.permission + R"("})");
    if (c.status == 204) {
      expectNoContent(r);
    } else {
      expectError(r, c.status, kNotFoundBody);
    }
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM position_permissions"), "2");
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions")),
            (std::vector<std::string>{"idle|Idle|<none>|", "lead|Lead|<none>|a.read,b.write"}));

  const Case unlinks[] = {
      {"unknown position", "ghost", "a.read", 404},
      {"unknown permission", "lead", "ghost", 404},
      {"permission the position does not grant", "idle", "a.read", 204},
      {"granted permission", "lead", "a.read", 204},
      {"already removed", "lead", "a.read", 204},
  };
  for (const Case& c : unlinks) {
    SCOPED_TRACE(c.name);
    HttpResult r = Admin("DELETE", "/api/v1/admin/positions/" + c.position + "/permissions/" + c.permission);
    if (c.status == 204) {
      expectNoContent(r);
    } else {
      expectError(r, c.status, kNotFoundBody);
    }
  }
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions")),
            (std::vector<std::string>{"idle|Idle|<none>|", "lead|Lead|<none>|b.write"}));
}

TEST_F(AdminAPITest, PositionsAreDeletedByCode) {
  expectNoContent(Admin("POST", "/api/v1/admin/positions", R"({"code":"temp","name":"Temporary"})"));
  expectNoContent(
      Admin("POST", "/api/v1/admin/positions", R"({"code":"temp","name":"Временный"})", {{"X-Locale", "ru"}}));
  expectNoContent(Admin("DELETE", "/api/v1/admin/positions/ghost"));
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions")),
            (std::vector<std::string>{"temp|Temporary|<none>|"}));
  expectNoContent(Admin("DELETE", "/api/v1/admin/positions/temp"));
  EXPECT_EQ(Admin("GET", "/api/v1/admin/positions").body, "null");
  EXPECT_EQ(Scalar("SELECT count(*) FROM position_translations"), "0");
}

// Codes in paths are matched after percent-decoding, so codes with blanks or
// non-ASCII letters are reachable through every path that names one.
TEST_F(AdminAPITest, CodesInPathsArePercentDecoded) {
  const std::string permission = "%D0%BE%D1%82%D1%87%D1%91%D1%82%D1%8B%20read";  // "отчёты read"
  const std::string position =
      "%D0%B3%D0%BB%D0%B0%D0%B2%D0%B0%20%D0%BE%D1%82%D0%B4%D0%B5%D0%BB%D0%B0";  // "глава отдела"
  expectNoContent(Admin("POST", "/api/v1/admin/permissions", R"({"code":"отчёты read"})"));
  expectNoContent(Admin("POST", "/api/v1/admin/permissions", R"({"code":"spare perm"})"));

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    const char* body;
  };
  const Case cases[] = {
      {"update permission", "PUT", "/api/v1/admin/permissions/" + permission, R"({"description":"Reports"})"},
      {"create position by path", "PUT", "/api/v1/admin/positions/" + position, R"({"name":"Head"})"},
      {"link", "POST", "/api/v1/admin/positions/" + position + "/permissions", R"({"permission_code":"spare perm"})"},
      {"link the second", "POST", "/api/v1/admin/positions/" + position + "/permissions",
       R"({"permission_code":"отчёты read"})"},
      {"unlink", "DELETE", "/api/v1/admin/positions/" + position + "/permissions/spare%20perm", ""},
      {"delete permission", "DELETE", "/api/v1/admin/permissions/spare%20perm", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectNoContent(Admin(c.method, c.target, c.body));
  }
  EXPECT_EQ(permissionLines(Admin("GET", "/api/v1/admin/permissions")),
            (std::vector<std::string>{"отчёты read:Reports"}));
  EXPECT_EQ(positionLines(Admin("GET", "/api/v1/admin/positions")),
            (std::vector<std::string>{"глава отдела|Head|<none>|отчёты read"}));

  const std::string held = "/api/v1/admin/users/" + ToString(admin_.ID) + "/positions";
  expectNoContent(Admin("POST", held, R"({"position_code":"глава отдела"})"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_positions WHERE valid_to IS NULL"), "1");
  expectNoContent(Admin("DELETE", held + "/" + position));
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_positions WHERE valid_to IS NULL"), "0");

  expectNoContent(Admin("DELETE", "/api/v1/admin/positions/" + position));
  EXPECT_EQ(Admin("GET", "/api/v1/admin/positions").body, "null");
}

// Each change names the administrator, the action and what it touched;
// reads and refused changes write nothing.
TEST_F(AdminAPITest, EveryChangeWritesOneAuditLine) {
  const std::string user = "/api/v1/admin/users/" + ToString(admin_.ID) + "/positions";
  ::testing::internal::CaptureStderr();
  expectNoContent(Admin("POST", "/api/v1/admin/permissions", R"({"code":"docs.read"})"));
  expectNoContent(Admin("PUT", "/api/v1/admin/permissions/docs.read", R"({"description":"d"})"));
  expectNoContent(Admin("POST", "/api/v1/admin/positions", R"({"code":"lead","name":"Lead"})"));
  expectNoContent(Admin("PUT", "/api/v1/admin/positions/lead", R"({"name":"Lead"})"));
  expectNoContent(Admin("POST", "/api/v1/admin/positions/lead/permissions", R"({"permission_code":"docs.read"})"));
  expectNoContent(Admin("DELETE", "/api/v1/admin/positions/lead/permissions/docs.read"));
  expectNoContent(Admin("POST", user, R"({"position_code":"lead"})"));
  expectNoContent(Admin("DELETE", user + "/lead"));
  Admin("GET", "/api/v1/admin/positions");
  Admin("POST", user, R"({"position_code":"unknown"})");
  expectNoContent(Admin("DELETE", "/api/v1/admin/positions/lead"));
  expectNoContent(Admin("DELETE", "/api/v1/admin/permissions/docs.read"));
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string by = R"(","actor":")" + ToString(admin_.ID) + "\"";
  const std::string on_user = R"(,"user_id":")" + ToString(admin_.ID) + "\"";
  EXPECT_EQ(
      latchkey::testing::AuditLines(err),
      (std::vector<std::string>{
          R"({"audit":"create_permission)" + by + R"(,"permission_code":"docs.read"})",
          R"({"audit":"update_permission)" + by + R"(,"permission_code":"docs.read"})",
          R"({"audit":"upsert_position)" + by + R"(,"position_code":"lead"})",
          R"({"audit":"upsert_position)" + by + R"(,"position_code":"lead"})",
          R"({"audit":"add_position_permission)" + by + R"(,"position_code":"lead","permission_code":"docs.read"})",
          R"({"audit":"remove_position_permission)" + by + R"(,"position_code":"lead","permission_code":"docs.read"})",
          R"({"audit":"assign_position)" + by + on_user + R"(,"position_code":"lead"})",
          R"({"audit":"revoke_position)" + by + on_user + R"(,"position_code":"lead"})",
          R"({"audit":"delete_position)" + by + R"(,"position_code":"lead"})",
          R"({"audit":"delete_permission)" + by + R"(,"permission_code":"docs.read"})",
      }));
}

// With the role tables gone every store call fails: writes and listings
// answer the internal error, code lookups answer not found.
TEST_F(AdminAPITest, StoreFailuresAreAnsweredWithoutDetail) {
  app_.database().Exec(
      "DROP TABLE user_positions, position_permissions, position_translations, positions, permissions CASCADE");
  const std::string user = "/api/v1/admin/users/" + ToString(admin_.ID) + "/positions";
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    int status;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "/api/v1/admin/permissions", "", 500, kInternalBody},
      {"POST", "/api/v1/admin/permissions", R"({"code":"docs.read"})", 500, kInternalBody},
      {"PUT", "/api/v1/admin/permissions/docs.read", R"({"description":"d"})", 500, kInternalBody},
      {"DELETE", "/api/v1/admin/permissions/docs.read", "", 500, kInternalBody},
      {"GET", "/api/v1/admin/positions", "", 500, kInternalBody},
      {"POST", "/api/v1/admin/positions", R"({"code":"lead","name":"Lead"})", 500, kInternalBody},
      {"PUT", "/api/v1/admin/positions/lead", R"({"name":"Lead"})", 500, kInternalBody},
      {"DELETE", "/api/v1/admin/positions/lead", "", 500, kInternalBody},
      {"POST", "/api/v1/admin/positions/lead/permissions", R"({"permission_code":"docs.read"})", 404, kNotFoundBody},
      {"DELETE", "/api/v1/admin/positions/lead/permissions/docs.read", "", 404, kNotFoundBody},
      {"POST", user, R"({"position_code":"lead"})", 404, kNotFoundBody},
      {"DELETE", user + "/lead", "", 404, kNotFoundBody},
      {"GET", "/api/v1/me/positions", "", 500, kInternalBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    expectError(Admin(c.method, c.target, c.body), c.status, c.want);
  }
}

}  // namespace
}  // namespace latchkey::handlers
