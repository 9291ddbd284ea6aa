// Assigning positions to users, revoking them, and the caller's own listing,
// over HTTP against real stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "handlers/position_lines.h"
#include "support/app.h"
#include "support/error_bodies.h"
#include "util/time.h"
#include "util/uuid.h"

using latchkey::testing::kBadRequestBody;
using latchkey::testing::kNotFoundBody;

namespace latchkey::handlers {
namespace {

using latchkey::testing::Headers;
using latchkey::testing::HttpResult;
using latchkey::testing::TestApp;

using latchkey::testing::positionLines;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return s;
}

class AssignmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = app_.CreateClient("console", "console-secret", /*trusted=*/true);
    admin_ = app_.CreateUser("admin@latchkey.test", "admin-password", /*is_admin=*/true);
    admin_token_ = app_.Login(client_, "admin@latchkey.test", "admin-password", "profile:read").AccessToken;
    member_ = app_.CreateUser("member@latchkey.test", "member-password");
    member_token_ = app_.Login(client_, "member@latchkey.test", "member-password", "profile:read").AccessToken;
    ASSERT_FALSE(admin_token_.empty());
    ASSERT_FALSE(member_token_.empty());
  }

  HttpResult Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return app_.Request(method, target, body, {TestApp::Bearer(admin_token_)});
  }

  void Position(const std::string& code, const std::string& name, const Headers& locale = {}) {
    Headers headers = locale;
    headers.push_back(TestApp::Bearer(admin_token_));
    HttpResult r = app_.Request("POST", "/api/v1/admin/positions",
                                R"({"code":")" + code + R"(","name":")" + name + R"("})", headers);
    ASSERT_EQ(r.status, 204) << r.body;
  }

  HttpResult Assign(const std::string& user, const std::string& body) {
    return Admin("POST", "/api/v1/admin/users/" + user + "/positions", body);
  }

  HttpResult MyPositions(const Headers& extra = {}) {
    Headers headers = extra;
    headers.push_back(TestApp::Bearer(member_token_));
    return app_.Request("GET", "/api/v1/me/positions", "", headers);
  }

  std::string Scalar(const std::string& sql) { return app_.database().Scalar(sql); }
  std::string Member() const { return ToString(member_.ID); }

  TestApp app_;
  latchkey::testing::TestClient client_;
  models::User admin_;
  models::User member_;
  std::string admin_token_;
  std::string member_token_;
};

TEST_F(AssignmentTest, RefusesBadUsersAndUnknownPositions) {
  Position("lead", "Lead");
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    const char* body;
    int status;
    const char* want;
  };
  const std::string users = "/api/v1/admin/users/";
  const Case cases[] = {
      {"assign to a non-UUID", "POST", users + "not-a-uuid/positions", R"({"position_code":"lead"})", 400,
       kBadRequestBody},
      {"assign to a short hex id", "POST", users + "1234abcd/positions", R"({"position_code":"lead"})", 400,
       kBadRequestBody},
      {"assign an unknown position", "POST", users + Member() + "/positions", R"({"position_code":"ghost"})", 404,
       kNotFoundBody},
      {"position codes are case-sensitive", "POST", users + Member() + "/positions", R"({"position_code":"LEAD"})", 404,
       kNotFoundBody},
      {"revoke from a non-UUID", "DELETE", users + "not-a-uuid/positions/lead", "", 400, kBadRequestBody},
      {"revoke an unknown position", "DELETE", users + Member() + "/positions/ghost", "", 404, kNotFoundBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = Admin(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_positions"), "0");
}

TEST_F(AssignmentTest, AcceptsEveryUUIDForm) {
  Position("lead", "Lead");
  std::string bare = Member();
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  const struct {
    const char* name;
    std::string id;
  } forms[] = {
      {"canonical", Member()},
      {"upper case", upper(Member())},
      {"braced", "{" + Member() + "}"},
      {"urn", "urn:uuid:" + Member()},
      {"bare hex", bare},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    HttpResult r = Assign(f.id, R"({"position_code":"lead"})");
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_positions WHERE user_id = '" + Member() + "'"), "5");

  HttpResult r = Admin("DELETE", "/api/v1/admin/users/{" + upper(Member()) + "}/positions/lead");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(MyPositions().body, "null");
}

TEST_F(AssignmentTest, AssignmentWithoutStartBeginsNowAndRecordsTheAdministrator) {
  Position("lead", "Lead");
  const Time before = Now();
  HttpResult r = Assign(Member(), R"({"position_code":"lead"})");
  const Time after = Now();
  ASSERT_EQ(r.status, 204) << r.body;

  auto from = ParsePgTimestamp(Scalar("SELECT valid_from FROM user_positions"));
  ASSERT_TRUE(from);
  EXPECT_LE(before, *from);
  EXPECT_LE(*from, after);
  EXPECT_EQ(Scalar("SELECT valid_to IS NULL FROM user_positions"), "t");
  EXPECT_EQ(Scalar("SELECT assigned_by FROM user_positions"), ToString(admin_.ID));
  EXPECT_EQ(positionLines(MyPositions()), (std::vector<std::string>{"lead|Lead|<none>|"}));
}

TEST_F(AssignmentTest, GivenTimesAreStoredAndTheEndTimeHolds) {
  struct Case {
    const char* code;
    const char* body;
    const char* want_from;  // UTC; empty: not checked
    const char* want_to;    // UTC; "<null>" when open-ended
    bool current;
  };
  const Case cases[] = {
      {"past-start", R"({"position_code":"past-start","valid_from":"2020-01-02T03:04:05Z"})", "2020-01-02 03:04:05+00",
       "<null>", true},
      {"future-start", R"({"position_code":"future-start","valid_from":"2999-01-01T00:00:00Z","valid_to":null})",
       "2999-01-01 00:00:00+00", "<null>", true},
      {"ended", R"({"position_code":"ended","valid_from":"2020-01-01T00:00:00Z","valid_to":"2021-06-01T12:00:00Z"})",
       "2020-01-01 00:00:00+00", "2021-06-01 12:00:00+00", false},
      {"ends-later", R"({"position_code":"ends-later","valid_to":"2999-12-31T23:00:00+01:00"})", "",
       "2999-12-31 22:00:00+00", true},
      // The Unix epoch is a time like any other; only the zero time means "now".
      {"epoch-start", R"({"position_code":"epoch-start","valid_from":"1970-01-01T00:00:00Z"})",
       "1970-01-01 00:00:00+00", "<null>", true},
  };
  std::vector<std::string> want_current;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Position(c.code, c.code);
    HttpResult r = Assign(Member(), c.body);
    EXPECT_EQ(r.status, 204) << r.body;
    const std::string row =
        "FROM user_positions up JOIN positions p ON p.id = up.position_id WHERE p.code = '" + std::string(c.code) + "'";
    if (*c.want_from != '\0') {
      EXPECT_EQ(Scalar("SELECT to_char(valid_from AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || '+00' " + row),
                c.want_from);
    }
    EXPECT_EQ(Scalar("SELECT to_char(valid_to AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || '+00' " + row),
              c.want_to);
    if (c.current) want_current.push_back(std::string(c.code) + "|" + c.code + "|<none>|");
  }
  std::sort(want_current.begin(), want_current.end());
  EXPECT_EQ(positionLines(MyPositions()), want_current);
}

TEST_F(AssignmentTest, RevocationEndsTheOpenAssignment) {
  Position("lead", "Lead");
  Position("clerk", "Clerk");
  ASSERT_EQ(Assign(Member(), R"({"position_code":"lead"})").status, 204);
  ASSERT_EQ(Assign(Member(), R"({"position_code":"clerk"})").status, 204);
  EXPECT_EQ(positionLines(MyPositions()), (std::vector<std::string>{"clerk|Clerk|<none>|", "lead|Lead|<none>|"}));

  Position("auditor", "Auditor");
  const std::string target = "/api/v1/admin/users/" + Member() + "/positions/";
  // Revoking twice, and revoking a position the user never held, both succeed.
  for (const char* code : {"lead", "lead", "auditor"}) {
    SCOPED_TRACE(code);
    HttpResult r = Admin("DELETE", target + code);
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(positionLines(MyPositions()), (std::vector<std::string>{"clerk|Clerk|<none>|"}));
  // The history stays: the revoked row is closed, not deleted.
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_positions WHERE valid_to IS NOT NULL"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_positions"), "2");
}

TEST_F(AssignmentTest, RevocationAlsoEndsAnAssignmentWithAnEndAhead) {
  Position("temp", "Temp");
  ASSERT_EQ(Assign(Member(), R"({"position_code":"temp","valid_to":"2999-01-01T00:00:00Z"})").status, 204);
  EXPECT_EQ(positionLines(MyPositions()), (std::vector<std::string>{"temp|Temp|<none>|"}));

  HttpResult r = Admin("DELETE", "/api/v1/admin/users/" + Member() + "/positions/temp");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(MyPositions().body, "null");
  EXPECT_EQ(Scalar("SELECT valid_to < '2999-01-01' FROM user_positions"), "t");
}

TEST_F(AssignmentTest, OwnPositionsFollowTheRequestLocale) {
  HttpResult none = MyPositions();
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null");
  EXPECT_EQ(none.Header("content-type"), "application/json; charset=utf-8");

  const Headers ru{{"X-Locale", "ru"}};
  Position("lead", "Lead");
  Position("lead", "Руководитель", ru);
  Position("clerk", "Clerk");
  Position("clerk", "Делопроизводитель", ru);
  Position("guest", "Guest");
  for (const char* body : {R"({"code":"docs.write"})", R"({"code":"docs.read"})"}) {
    ASSERT_EQ(Admin("POST", "/api/v1/admin/permissions", body).status, 204);
  }
  for (const char* code : {"docs.write", "docs.read"}) {
    ASSERT_EQ(Admin("POST", "/api/v1/admin/positions/lead/permissions",
                    std::string(R"({"permission_code":")") + code + R"("})")
                  .status,
              204);
  }
  for (const char* code : {"lead", "clerk"}) {
    ASSERT_EQ(Assign(Member(), std::string(R"({"position_code":")") + code + R"("})").status, 204);
  }

  EXPECT_EQ(positionLines(MyPositions()),
            (std::vector<std::string>{"clerk|Clerk|<none>|", "lead|Lead|<none>|docs.read,docs.write"}));
  EXPECT_EQ(
      positionLines(MyPositions(ru)),
      (std::vector<std::string>{"clerk|Делопроизводитель|<none>|", "lead|Руководитель|<none>|docs.read,docs.write"}));
  // A locale without translations falls back to the codes.
  EXPECT_EQ(positionLines(MyPositions({{"Accept-Language", "de"}})),
            (std::vector<std::string>{"clerk|clerk|<none>|", "lead|lead|<none>|docs.read,docs.write"}));
}

}  // namespace
}  // namespace latchkey::handlers
