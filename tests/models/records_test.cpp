/*
 * Checks the JSON text that the model records turn into, comparing whole serialized strings, so
 * that member order, left-out members and time formatting all count. Shared constants give one id
 * and two instants, and a small helper builds a Permission from them. A typical case fills a
 * record, passes it through ToJSON and render, then changes the same record to see members appear
 * or vanish. Where a record nests permissions, the expected text is built by rendering the
 * permission on its own, so its format is spelled out in one case only. The final case checks
 * EncodeScopes, which yields text directly.
 */
#include "models/records.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace latchkey::models {
namespace {

namespace json = boost::json;
using namespace std::chrono;

// The parse result is dereferenced unchecked during static initialisation, so this literal has to
// stay a valid UUID.
const UUID kID = *ParseUUID("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
const Time kT1 = Time(sys_days(year(2024) / 5 / 1)) + hours(9) + minutes(30);
// 250000 microseconds is a quarter of a second, expected as "09:30:00.25Z" with trailing zeros
// dropped, while kT1 has no fraction and ends in "09:30:00Z".
const Time kT2 = kT1 + microseconds(250000);

std::string render(const json::value& v) { return json::serialize(v); }

Permission permission(std::string code, std::string description) {
  return Permission{kID, std::move(code), std::move(description), kT1};
}

TEST(RecordJSON, UserNeverShowsThePasswordHashAndOmitsAnAbsentBirthDate) {
  // The values are matched to members by position, so reordering members of the same type in User
  // would still compile and swap them. EmailVerifiedAt gets no value here and stays absent, which
  // is what makes email_verified false.
  User u{kID, "ann@example.test", "$2a$10$secrethash", "Ann", "Lee", std::nullopt, "FEMALE", true, kT1, kT2};
  EXPECT_EQ(render(ToJSON(u)),
            R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","email":"ann@example.test","email_verified":false,)"
            R"("first_name":"Ann","second_name":"Lee","sex":"FEMALE","is_admin":true,)"
            R"("created_at":"2024-05-01T09:30:00Z","updated_at":"2024-05-01T09:30:00.25Z"})");
  u.BirthDate = Time(sys_days(year(1990) / 5 / 1));
  // Only the presence of this time shows in the output, as email_verified turning true; the
  // instant itself is not rendered.
  u.EmailVerifiedAt = kT1;
  EXPECT_EQ(render(ToJSON(u)),
            R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","email":"ann@example.test","email_verified":true,)"
            R"("first_name":"Ann",)"
            R"("second_name":"Lee","birth_date":"1990-05-01T00:00:00Z","sex":"FEMALE","is_admin":true,)"
            R"("created_at":"2024-05-01T09:30:00Z","updated_at":"2024-05-01T09:30:00.25Z"})");
}

TEST(RecordJSON, OAuthClientEmbedsItsRawListsAndOmitsEmptyScopes) {
  // The list members hold JSON text that is embedded as JSON, not as a quoted string: the text
  // "null" for the grant types comes out as a plain null.
  OAuthClient c{kID,  "web", "",  "Web", R"(["https://a.test/cb"])", "null", R"(["profile:read"])",
                true, false, kT1, kT1};
  EXPECT_EQ(render(ToJSON(c)),
            R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","client_id":"web","client_secret":"","name":"Web",)"
            R"("redirect_uris":["https://a.test/cb"],"grant_types":null,"scopes":["profile:read"],)"
            R"("is_active":true,"trusted":false,"created_at":"2024-05-01T09:30:00Z",)"
            R"("updated_at":"2024-05-01T09:30:00Z"})");
  // An empty text is not the same as the text "null": it removes the member altogether.
  c.Scopes.clear();
  EXPECT_FALSE(ToJSON(c).as_object().contains("scopes"));
}

TEST(RecordJSON, UserConsentRendersNullScopesAndOmitsAbsentTimes) {
  // The second and third ids are random and the expected text has no room for them, so a rendering
  // that leaked either would fail. The client_id member carries the textual identifier "web".
  UserConsent c{kID, NewUUID(), NewUUID(), "web", "Web", std::nullopt, kT1, std::nullopt, std::nullopt};
  EXPECT_EQ(render(ToJSON(c)), R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","client_id":"web","client_name":"Web",)"
                               R"("scopes":null,"authorized_at":"2024-05-01T09:30:00Z"})");
  c.Scopes = std::vector<std::string>{"profile:read", ""};
  c.LastUsedAt = kT2;
  c.RevokedAt = kT2;
  EXPECT_EQ(render(ToJSON(c)), R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","client_id":"web","client_name":"Web",)"
                               R"("scopes":["profile:read",""],"authorized_at":"2024-05-01T09:30:00Z",)"
                               R"("last_used_at":"2024-05-01T09:30:00.25Z","revoked_at":"2024-05-01T09:30:00.25Z"})");
}

TEST(RecordJSON, PermissionAlwaysHasADescription) {
  EXPECT_EQ(render(ToJSON(permission("users.read", ""))),
            R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","code":"users.read","description":"",)"
            R"("created_at":"2024-05-01T09:30:00Z"})");
}

TEST(RecordJSON, PositionOmitsAnEmptyPermissionList) {
  Position p{kID, "admin", {}, kT1, kT2};
  EXPECT_EQ(render(ToJSON(p)),
            R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","code":"admin","created_at":"2024-05-01T09:30:00Z",)"
            R"("updated_at":"2024-05-01T09:30:00.25Z"})");
  p.Permissions.push_back(permission("a", "b"));
  // at() throws when the member is missing, so this also shows that one permission is enough to
  // bring the list back.
  EXPECT_EQ(render(ToJSON(p).as_object().at("permissions")), "[" + render(ToJSON(permission("a", "b"))) + "]");
}

TEST(RecordJSON, PositionLocalizedAlwaysListsPermissionsAndOmitsAnAbsentDescription) {
  PositionLocalized p{"admin", "admin", std::nullopt, {}};
  EXPECT_EQ(render(ToJSON(p)), R"({"code":"admin","name":"admin","permissions":[]})");
  p.Name = "Администратор";
  // A present but empty description is rendered, unlike the absent one above.
  p.Description = "";
  p.Permissions.push_back(permission("users.read", "Read users"));
  EXPECT_EQ(render(ToJSON(p)), R"({"code":"admin","name":"Администратор","description":"","permissions":[)" +
                                   render(ToJSON(permission("users.read", "Read users"))) + "]}");
}

TEST(RecordJSON, StoreListsAreNullWhenAbsentBuiltListsAreEmptyArrays) {
  // A default StoreList holds no list and gives null; one built from an empty vector gives [], as
  // a plain vector does.
  EXPECT_EQ(render(ToJSON(StoreList<UserConsent>())), "null");
  EXPECT_EQ(render(ToJSON(StoreList<Permission>())), "null");
  EXPECT_EQ(render(ToJSON(StoreList<PositionLocalized>())), "null");
  EXPECT_EQ(render(ToJSON(StoreList<Permission>(std::vector<Permission>{}))), "[]");
  EXPECT_EQ(render(ToJSON(std::vector<Permission>{})), "[]");
  EXPECT_EQ(render(ToJSON(std::vector<PositionLocalized>{})), "[]");
  EXPECT_EQ(render(ToJSON(StoreList<Permission>(std::vector<Permission>{permission("a", ""), permission("b", "")}))),
            "[" + render(ToJSON(permission("a", ""))) + "," + render(ToJSON(permission("b", ""))) + "]");
}

TEST(EncodeScopes, KeepsOrderEmptyEntriesAndEscapes) {
  struct Case {
    const char* name;
    ScopeList in;
    const char* want;
  };
  // The wanted texts are raw strings, so in the last case the single tab character of the input
  // must become a backslash followed by t.
  const Case cases[] = {
      {"absent", std::nullopt, "null"},
      {"empty", std::vector<std::string>{}, "[]"},
      {"in order", std::vector<std::string>{"b", "a", "b"}, R"(["b","a","b"])"},
      {"empty entry and blank", std::vector<std::string>{"a", "", " b"}, R"(["a",""," b"])"},
      {"escaped", std::vector<std::string>{"q\"uote", "back\\slash", "tab\t"}, R"(["q\"uote","back\\slash","tab\t"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeScopes(c.in), c.want);
  }
}

}  // namespace
}  // namespace latchkey::models
