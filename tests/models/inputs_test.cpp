#include "models/inputs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace latchkey::models {
namespace {

using namespace std::chrono;

const Time kBirth = Time(sys_days(year(1990) / 5 / 1));

// A valid registration body with one member replaced (or removed when value
// is empty).
std::string registerBody(const std::string& key = "", const std::string& value = "") {
  boost::json::object o{{"email", "ann@example.test"},
                        {"password", "correct horse"},
                        {"first_name", "Ann"},
                        {"second_name", "Lee"},
                        {"sex", "FEMALE"}};
  if (!key.empty()) {
    if (value.empty()) {
      o.erase(key);
    } else {
      o[key] = boost::json::parse(value);
    }
  }
  return boost::json::serialize(o);
}

TEST(BindUserRegisterInput, BindsAValidBody) {
  auto in = BindUserRegisterInput(
      R"({"email":"ann@example.test","password":"correct horse","first_name":"Ann","second_name":"Lee",)"
      R"("birth_date":"1990-05-01T00:00:00Z","sex":"MALE","is_admin":true})");
  ASSERT_TRUE(in.has_value()) << ErrorText(in.error());
  EXPECT_EQ(in->Email, "ann@example.test");
  EXPECT_EQ(in->Password, "correct horse");
  EXPECT_EQ(in->FirstName, "Ann");
  EXPECT_EQ(in->SecondName, "Lee");
  EXPECT_EQ(in->BirthDate, kBirth);
  EXPECT_EQ(in->Sex, "MALE");
}

TEST(BindUserRegisterInput, ChecksEveryRule) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"three-character e-mail", registerBody("email", R"("a@b")"), true},
      {"two-character e-mail", registerBody("email", R"("ab")"), false},
      {"missing e-mail", registerBody("email"), false},
      {"empty e-mail", registerBody("email", R"("")"), false},
      {"null e-mail", registerBody("email", "null"), false},
      {"e-mail of the wrong type", registerBody("email", "123"), false},
      {"eight-character password", registerBody("password", R"("12345678")"), true},
      {"seven-character password", registerBody("password", R"("1234567")"), false},
      {"two Cyrillic letters", registerBody("first_name", R"("Ян")"), true},
      {"one Cyrillic letter", registerBody("first_name", R"("Я")"), false},
      {"64-character name", registerBody("first_name", "\"" + std::string(64, 'x') + "\""), true},
      {"65-character name", registerBody("first_name", "\"" + std::string(65, 'x') + "\""), false},
      {"64 two-byte characters",
       registerBody(
           "second_name", "\"" +
                              [] {
                                std::string s;
                                for (int i = 0; i < 64; ++i) s += "ж";
                                return s;
                              }() +
                              "\""),
       true},
      {"one-character second name", registerBody("second_name", R"("L")"), false},
      {"missing second name", registerBody("second_name"), false},
      {"lower-case sex", registerBody("sex", R"("male")"), false},
      {"other sex", registerBody("sex", R"("OTHER")"), false},
      {"missing sex", registerBody("sex"), false},
      {"null birth date", registerBody("birth_date", "null"), true},
      {"bare birth date", registerBody("birth_date", R"("1990-05-01")"), false},
      {"birth date without zone", registerBody("birth_date", R"("1990-05-01T00:00:00")"), false},
      {"numeric birth date", registerBody("birth_date", "641520000"), false},
      {"empty body", "", false},
      {"blank body", "  ", false},
      {"malformed body", R"({"email":)", false},
      {"array body", "[]", false},
      {"null body", "null", false},
      {"trailing garbage", registerBody() + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = BindUserRegisterInput(c.body);
    EXPECT_EQ(in.has_value(), c.ok);
    if (!c.ok && !in) {
      EXPECT_EQ(in.error(), ErrBinding);
    }
  }
}

TEST(BindUserUpdateInput, EmptyValuesMeanUnchangedOthersAreChecked) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"empty strings", R"({"first_name":"","second_name":"","sex":"","password":""})", true},
      {"nulls", R"({"first_name":null,"birth_date":null})", true},
      {"valid values", R"({"first_name":"Jo","second_name":"Li","sex":"MALE","password":"12345678"})", true},
      {"one-character first name", R"({"first_name":"J"})", false},
      {"65-character second name", "{\"second_name\":\"" + std::string(65, 'x') + "\"}", false},
      {"lower-case sex", R"({"sex":"female"})", false},
      {"short password", R"({"password":"1234567"})", false},
      {"bare birth date", R"({"birth_date":"1990-05-01"})", false},
      {"first name of the wrong type", R"({"first_name":["Jo"]})", false},
      {"empty body", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = BindUserUpdateInput(c.body);
    EXPECT_EQ(in.has_value(), c.ok);
    if (!c.ok && !in) {
      EXPECT_EQ(in.error(), ErrBinding);
    }
  }
  auto in = BindUserUpdateInput(R"({"first_name":"Jo","birth_date":"1990-05-01T02:00:00+02:00","x":1})");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->FirstName, "Jo");
  EXPECT_EQ(in->SecondName, "");
  EXPECT_EQ(in->BirthDate, kBirth);
}

TEST(BindAssignPositionInput, RequiresACodeAndDefaultsValidFromToTheZeroTime) {
  auto in = BindAssignPositionInput(R"({"position_code":"admin"})");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->PositionCode, "admin");
  EXPECT_EQ(in->ValidFrom, kZeroTime);
  EXPECT_EQ(in->ValidTo, std::nullopt);

  in = BindAssignPositionInput(
      R"({"position_code":"admin","valid_from":"1990-05-01T00:00:00Z","valid_to":"1990-05-01T00:00:00.5Z"})");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->ValidFrom, kBirth);
  EXPECT_EQ(in->ValidTo, kBirth + milliseconds(500));

  const char* bad[] = {
      "{}",
      R"({"position_code":""})",
      R"({"position_code":7})",
      R"({"position_code":"admin","valid_from":"1990-05-01"})",
      R"({"position_code":"admin","valid_to":false})",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    auto r = BindAssignPositionInput(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrBinding);
  }
}

TEST(JSONGetters, TellMissingNullAndWrongTypesApart) {
  auto o = ParseJSONObject(R"({"s":"x","b":true,"n":null,"num":1})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(GetString(*o, "s").value(), "x");
  EXPECT_EQ(GetString(*o, "missing").value(), std::nullopt);
  EXPECT_EQ(GetString(*o, "n").value(), std::nullopt);
  EXPECT_EQ(GetString(*o, "num").error(), ErrBinding);
  EXPECT_EQ(GetBool(*o, "b").value(), true);
  EXPECT_EQ(GetBool(*o, "s").error(), ErrBinding);
  EXPECT_EQ(GetBool(*o, "n").value(), std::nullopt);
  EXPECT_EQ(GetRequiredString(*o, "s").value(), "x");
  EXPECT_EQ(GetRequiredString(*o, "n").error(), ErrBinding);
  EXPECT_EQ(GetTime(*o, "s").error(), ErrBinding);
  EXPECT_EQ(GetTime(*o, "missing").value(), std::nullopt);
}

}  // namespace
}  // namespace latchkey::models

namespace latchkey::models {
namespace {

// A body of many tiny values expands many times over once parsed; the parse
// gives up instead of taking whatever memory that needs.
TEST(ParseJSONObject, RefusesBodiesThatExpandBeyondTheParseLimit) {
  auto many = [](int n) {
    std::string body = R"({"a":[)";
    for (int i = 0; i < n; ++i) body += "0,";
    body += "0]}";
    return body;
  };
  auto small = ParseJSONObject(many(1000));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->at("a").as_array().size(), 1001u);
  // 300,000 values of 16 bytes each, in arrays that double as they grow.
  auto large = ParseJSONObject(many(300000));
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error(), ErrBinding);
}

}  // namespace
}  // namespace latchkey::models
