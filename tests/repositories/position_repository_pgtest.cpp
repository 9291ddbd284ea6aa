/*
 * Exercises the position repository against PostgreSQL: permissions, positions with per-locale
 * translations, the links between the two, and time-bounded assignments of positions to users. The
 * fixture builds a position and a user repository on one database pool, and its helpers create
 * rows through those repositories before a test checks them by repository reads or raw SQL. Writes
 * return a null Error on success. List reads have two layers: the outer one tells whether the call
 * worked, the inner one is absent when there are no rows. Several tests count whole tables, so
 * each needs to start with empty ones.
 */
#include "repositories/position_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repositories/errors.h"
#include "repositories/user_repository.h"
#include "support/stores.h"
#include "support/users.h"

namespace latchkey::repositories {
namespace {

using namespace std::chrono;

// Wraps the ID in single quotes so it can be spliced into raw SQL; a UUID's text holds no quote,
// so nothing needs escaping.
std::string quoted(const UUID& id) { return "'" + ToString(id) + "'"; }

// Keeps list order and duplicates, so a single comparison checks membership, order and repetition
// at once.
std::vector<std::string> codesOf(const std::vector<models::Permission>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Code);
  return out;
}

// An absent list becomes an empty vector here, so a test that cares about absence has to check
// has_value() itself.
std::vector<std::string> codesOf(const models::StoreList<models::Permission>& list) {
  return list ? codesOf(*list) : std::vector<std::string>{};
}

std::vector<std::string> codesOf(const models::StoreList<models::PositionLocalized>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& p : *list) out.push_back(p.Code);
  }
  return out;
}

// GoogleTest constructs a new fixture object for every TEST_F, so these members are never shared
// between tests.
class PositionRepositoryTest : public ::testing::Test {
 protected:
  UUID newUser(const std::string& email) { return testing::NewTestUser(*users_, email); }

  // Creates a position with one translation and returns its UUID.
  UUID newPosition(const std::string& code, const std::string& locale, const std::string& name,
                   const std::optional<std::string>& description = std::nullopt) {
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and so can't be used
    // in a function that returns one. On failure the test goes on with a default UUID.
    EXPECT_EQ(repo_->UpsertPositionForLocale(code, locale, name, description), nullptr);
    auto p = repo_->GetPositionByCode(code);
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // successful result. The same pattern is used throughout.
    EXPECT_TRUE(p) << ErrorText(p.error());
    return p ? p->ID : UUID{};
  }

  // Unlike newPosition, which upserts, this needs an unused code: creating a permission twice is
  // an error. The ID comes from a second read because creation returns only an Error.
  UUID newPermission(const std::string& code, const std::optional<std::string>& description = std::nullopt) {
    EXPECT_EQ(repo_->CreatePermission(code, description), nullptr);
    auto p = repo_->GetPermissionByCode(code);
    EXPECT_TRUE(p) << ErrorText(p.error());
    return p ? p->ID : UUID{};
  }

  // Records no assigner. Without from the assignment starts at the current time, and without to it
  // has no end.
  void assign(const UUID& user, const UUID& position, const std::optional<Time>& from = std::nullopt,
              const std::optional<Time>& to = std::nullopt) {
    EXPECT_EQ(repo_->AssignPosition(user, position, std::nullopt, from, to), nullptr);
  }

  std::vector<std::string> userPositionCodes(const UUID& user) {
    auto list = repo_->GetUserPositions(user, "en");
    EXPECT_TRUE(list) << ErrorText(list.error());
    // The marker stands in for a failed read, so that it can't pass for a user who has no
    // positions.
    return list ? codesOf(*list) : std::vector<std::string>{"<error>"};
  }

  std::vector<std::string> userPermissionCodes(const UUID& user) {
    auto list = repo_->GetUserPermissions(user);
    EXPECT_TRUE(list) << ErrorText(list.error());
    return list ? codesOf(*list) : std::vector<std::string>{"<error>"};
  }

  // Must stay ahead of the repositories: members are initialised in declaration order, and both
  // initialisers below take their pool from it.
  testing::TestDatabase db_;
  std::shared_ptr<PositionRepository> repo_ = NewPositionRepository(db_.Pool());
  std::shared_ptr<UserRepository> users_ = NewUserRepository(db_.Pool());
};

TEST(LowerLocale, LowerCasesEveryScript) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // The byte sequence EF BF BD is U+FFFD in UTF-8. Each byte that is not part of a valid sequence
  // yields one of them: E2 82 cut off by X gives two and then x, while the three bytes of an
  // encoded surrogate give three. Literals are split after hex escapes because a following letter
  // such as B would otherwise be read as another hex digit.
  const Case cases[] = {
      {"ascii", "RU", "ru"},
      {"mixed tag", "En-GB", "en-gb"},
      {"already lower", "pt-br", "pt-br"},
      {"empty", "", ""},
      {"latin-1", "ÀÉÎÕÜ", "àéîõü"},
      {"latin extended", "ĹŽŊŸ", "ĺžŋÿ"},
      {"greek", "ΕΛ", "ελ"},
      {"cyrillic", "ДЕ", "де"},
      {"cyrillic with yo", "ЁЖ", "ёж"},
      {"armenian", "ՀԱ", "հա"},
      {"fullwidth", "ＡＢ", "ａｂ"},
      {"digits and signs unchanged", "x-1_2", "x-1_2"},
      {"stray bytes become U+FFFD",
       "A\xff"
       "B\xc3",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"truncated sequence, one U+FFFD per byte",
       "\xe2\x82"
       "X",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "x"},
      {"encoded surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong form", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LowerLocale(c.input), c.want);
  }
}

// ---- Permissions -----------------------------------------------------------------

TEST_F(PositionRepositoryTest, PermissionsAreCreatedReadAndListedByCode) {
  auto empty = repo_->GetAllPermissions();
  ASSERT_TRUE(empty) << ErrorText(empty.error());
  // The call succeeded but the inner list is absent, which is how an empty table is reported.
  EXPECT_FALSE(empty->has_value());

  ASSERT_EQ(repo_->CreatePermission("users.write", std::string("Edit users")), nullptr);
  ASSERT_EQ(repo_->CreatePermission("audit.read", std::nullopt), nullptr);

  Error duplicate = repo_->CreatePermission("users.write", std::string("again"));
  ASSERT_NE(duplicate, nullptr);
  // 23505 is PostgreSQL's unique_violation, so the duplicate is refused by a constraint and its
  // state survives in the returned Error.
  EXPECT_EQ(db::SQLState(duplicate), "23505");

  auto all = repo_->GetAllPermissions();
  ASSERT_TRUE(all) << ErrorText(all.error());
  // Created in the opposite order, so this result can only come from sorting by code.
  EXPECT_EQ(codesOf(*all), (std::vector<std::string>{"audit.read", "users.write"}));
  // This permission was created without a description; the read model shows that as an empty
  // string.
  EXPECT_EQ((**all)[0].Description, "");
  EXPECT_EQ((**all)[1].Description, "Edit users");

  auto one = repo_->GetPermissionByCode("users.write");
  ASSERT_TRUE(one) << ErrorText(one.error());
  EXPECT_EQ(one->ID, (**all)[1].ID);
  EXPECT_EQ(one->Description, "Edit users");
  EXPECT_EQ(one->CreatedAt, (**all)[1].CreatedAt);

  // Differs from the stored code only in its capital U, which shows that the lookup is
  // case-sensitive.
  auto unknown = repo_->GetPermissionByCode("Users.write");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), repositories::ErrNotFound);
}

TEST_F(PositionRepositoryTest, UpdateAndDeletePermissionGoByCode) {
  newPermission("reports.read", std::string("Read reports"));

  struct Case {
    std::string name;
    std::optional<std::string> description;
    std::string want_column;  // as the database holds it
    std::string want_read;
  };
  // The order matters: the first case leaves text in the column, so the second proves that an
  // absent description overwrites it instead of being skipped. Scalar renders SQL NULL as <null>,
  // which separates it from an empty string.
  const Case cases[] = {
      {"new description", std::string("See every report"), "See every report", "See every report"},
      {"absent description clears the column", std::nullopt, "<null>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(repo_->UpdatePermission("reports.read", c.description), nullptr);
    EXPECT_EQ(db_.Scalar("SELECT description FROM permissions WHERE code = 'reports.read'"), c.want_column);
    auto read = repo_->GetPermissionByCode("reports.read");
    ASSERT_TRUE(read) << ErrorText(read.error());
    EXPECT_EQ(read->Description, c.want_read);
  }

  // Unknown codes are not an error for update or delete. The count that follows shows that the
  // update inserted nothing and the delete removed nothing.
  EXPECT_EQ(repo_->UpdatePermission("unknown", std::string("x")), nullptr);
  EXPECT_EQ(repo_->DeletePermission("unknown"), nullptr);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM permissions"), "1");

  ASSERT_EQ(repo_->DeletePermission("reports.read"), nullptr);
  auto gone = repo_->GetPermissionByCode("reports.read");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), repositories::ErrNotFound);
}

TEST_F(PositionRepositoryTest, PermissionLinksAreIdempotentAndOrderedByCode) {
  UUID position = newPosition("editor", "en", "Editor");
  UUID write = newPermission("posts.write");
  UUID read = newPermission("posts.read");

  auto none = repo_->GetPositionPermissions(position);
  ASSERT_TRUE(none) << ErrorText(none.error());
  EXPECT_FALSE(none->has_value());

  // The second pass repeats both links; each call must still succeed, and the table must hold two
  // rows rather than four.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(repo_->AddPermissionToPosition(position, write), nullptr);
    ASSERT_EQ(repo_->AddPermissionToPosition(position, read), nullptr);
  }
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM position_permissions"), "2");
  auto linked = repo_->GetPositionPermissions(position);
  ASSERT_TRUE(linked) << ErrorText(linked.error());
  EXPECT_EQ(codesOf(*linked), (std::vector<std::string>{"posts.read", "posts.write"}));

  // Removing a link that is already gone, or one for a position that doesn't exist, succeeds
  // without touching other links.
  ASSERT_EQ(repo_->RemovePermissionFromPosition(position, write), nullptr);
  ASSERT_EQ(repo_->RemovePermissionFromPosition(position, write), nullptr);
  ASSERT_EQ(repo_->RemovePermissionFromPosition(NewUUID(), read), nullptr);
  auto left = repo_->GetPositionPermissions(position);
  ASSERT_TRUE(left) << ErrorText(left.error());
  EXPECT_EQ(codesOf(*left), (std::vector<std::string>{"posts.read"}));

  // A deleted permission drops out of the position's list.
  ASSERT_EQ(repo_->DeletePermission("posts.read"), nullptr);
  auto after_delete = repo_->GetPositionPermissions(position);
  ASSERT_TRUE(after_delete) << ErrorText(after_delete.error());
  // With its last link gone the list is absent again, not present and empty.
  EXPECT_FALSE(after_delete->has_value());
}

// ---- Positions and translations ----------------------------------------------------

TEST_F(PositionRepositoryTest, UpsertPositionForLocaleKeepsOneTranslationPerLowerCaseLocale) {
  ASSERT_EQ(repo_->UpsertPositionForLocale("manager", "EN", "Manager", std::string("Runs a team")), nullptr);
  auto created = repo_->GetPositionByCode("manager");
  ASSERT_TRUE(created) << ErrorText(created.error());
  EXPECT_TRUE(created->Permissions.empty());
  // The locale was passed as EN; the stored key is its lower-case form.
  EXPECT_EQ(db_.Scalar("SELECT locale FROM position_translations"), "en");

  // Another locale adds a translation; the same locale in another case replaces
  // name and description, and an absent description clears the stored one.
  ASSERT_EQ(repo_->UpsertPositionForLocale("manager", "ДЕ", "Руководитель", std::string("Ведёт команду")), nullptr);
  ASSERT_EQ(repo_->UpsertPositionForLocale("manager", "En", "Team lead", std::nullopt), nullptr);

  auto again = repo_->GetPositionByCode("manager");
  ASSERT_TRUE(again) << ErrorText(again.error());
  EXPECT_EQ(again->ID, created->ID);
  EXPECT_EQ(again->CreatedAt, created->CreatedAt);
  // Writing only a translation also moves the position's own UpdatedAt, while its ID and CreatedAt
  // stay as they were.
  EXPECT_GT(again->UpdatedAt, created->UpdatedAt);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM positions"), "1");
  // Folds all translations into one value, since Scalar yields a single one. COALESCE is needed
  // because concatenating NULL gives NULL, and string_agg would then drop that row unnoticed.
  EXPECT_EQ(db_.Scalar("SELECT string_agg(locale || '=' || name || '/' || COALESCE(description, '<null>'), ', ' "
                       "ORDER BY locale) FROM position_translations"),
            "en=Team lead/<null>, де=Руководитель/Ведёт команду");

  auto unknown = repo_->GetPositionByCode("Manager");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), repositories::ErrNotFound);
}

TEST_F(PositionRepositoryTest, UpsertPositionForLocaleLeavesNothingBehindWhenItFails) {
  struct Case {
    std::string name;
    std::string trigger;  // makes the translation insert or the commit fail
  };
  // The two cases fail at different moments. The BEFORE INSERT trigger raises during the
  // translation statement; the deferred constraint trigger lets every statement succeed and raises
  // only at commit. Both have to undo the position row as well.
  const Case cases[] = {
      {"translation insert fails",
       "CREATE TRIGGER refuse_translation BEFORE INSERT ON position_translations FOR EACH ROW "
       "EXECUTE FUNCTION refuse_translation()"},
      {"commit fails",
       "CREATE CONSTRAINT TRIGGER refuse_translation AFTER INSERT OR UPDATE ON position_translations "
       "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_translation()"},
  };
  // Has to exist before either trigger that names it is created.
  db_.Exec(
      "CREATE FUNCTION refuse_translation() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'translations are locked'; END $$");
  // Stored before any trigger is in place, so that there is an earlier state to compare with after
  // the failed calls.
  ASSERT_EQ(repo_->UpsertPositionForLocale("existing", "en", "Existing", std::string("Kept")), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec(c.trigger);
    // Covers a code that would need a new position row and one whose position and translation
    // already exist.
    for (const std::string code : {"auditor", "existing"}) {
      SCOPED_TRACE(code);
      Error err = repo_->UpsertPositionForLocale(code, "en", "Changed", std::nullopt);
      ASSERT_NE(err, nullptr);
      // P0001 is the state PostgreSQL gives a plain RAISE EXCEPTION, so the reported failure is
      // the trigger's own and not a later one.
      EXPECT_EQ(db::SQLState(err), "P0001");
    }
    auto missing = repo_->GetPositionByCode("auditor");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), repositories::ErrNotFound);
    EXPECT_EQ(db_.Scalar("SELECT count(*) FROM positions"), "1");
    // The text Changed and the cleared description must both be rolled back.
    EXPECT_EQ(db_.Scalar("SELECT name || '/' || description FROM position_translations"), "Existing/Kept");
    // Frees the trigger name for the next case and lifts the block on writes.
    db_.Exec("DROP TRIGGER refuse_translation ON position_translations");
  }
}

TEST_F(PositionRepositoryTest, LocalizedReadingsNeedOnlyOneConnection) {
  // With a single pooled connection a reading that held the position rows'
  // connection while fetching permissions would wait for itself and fail.
  const std::string url = db_.URL() + (db_.URL().find('?') == std::string::npos ? "?" : "&") + "pool_max_conns=1";
  auto pool = db::PgPool::Create(url);
  ASSERT_TRUE(pool) << ErrorText(pool.error());
  // Confirms that the URL parameter took effect; with a larger pool the test would pass without
  // proving anything.
  ASSERT_EQ((*pool)->Options().max_conns, 1);
  auto repo = NewPositionRepository(*pool);
  // The helpers work through the fixture's own pool, so only calls made on the local repo compete
  // for the single connection.
  UUID user = newUser("single@example.com");
  UUID position = newPosition("solo", "en", "Solo");
  UUID second = newPosition("duo", "en", "Duo");
  ASSERT_EQ(repo->AddPermissionToPosition(position, newPermission("solo.do")), nullptr);
  assign(user, position);
  assign(user, second);

  auto all = repo->GetAllPositions("en");
  ASSERT_TRUE(all) << ErrorText(all.error());
  EXPECT_EQ(codesOf(*all), (std::vector<std::string>{"duo", "solo"}));
  auto mine = repo->GetUserPositions(user, "en");
  ASSERT_TRUE(mine) << ErrorText(mine.error());
  EXPECT_EQ(codesOf(*mine), (std::vector<std::string>{"duo", "solo"}));
  // Solo sorts second by name. Its permission shows that the second query really ran on the one
  // connection.
  EXPECT_EQ(codesOf((**mine)[1].Permissions), (std::vector<std::string>{"solo.do"}));
}

// A position without a translation in the requested locale is still listed, with its code as name
// and no description.
TEST_F(PositionRepositoryTest, GetAllPositionsLocalizesWithFallbackToTheCode) {
  auto empty = repo_->GetAllPositions("en");
  ASSERT_TRUE(empty) << ErrorText(empty.error());
  EXPECT_FALSE(empty->has_value());

  UUID admin = newPosition("admin", "en", "Administrator", std::string("Runs the system"));
  ASSERT_EQ(repo_->UpsertPositionForLocale("admin", "ru", "Администратор", std::nullopt), nullptr);
  newPosition("clerk", "en", "Clerk");             // translated, no description
  newPosition("zz-untranslated", "de", "Nur DE");  // no English translation
  UUID users_read = newPermission("users.read", std::string("See users"));
  UUID audit = newPermission("audit.read");
  ASSERT_EQ(repo_->AddPermissionToPosition(admin, users_read), nullptr);
  ASSERT_EQ(repo_->AddPermissionToPosition(admin, audit), nullptr);

  struct Want {
    std::string code, name;
    std::optional<std::string> description;
    std::vector<std::string> permissions;
  };
  struct Case {
    std::string locale;
    std::vector<Want> want;  // in the listing's order: by effective name
  };
  // For Ru only admin has a translation. The other two take their codes as names and, being Latin,
  // sort ahead of the Cyrillic name, so admin moves from first to last. Permissions don't depend
  // on the locale, and mixed-case locales match the lower-case stored ones.
  const Case cases[] = {
      {"EN",
       {{"admin", "Administrator", "Runs the system", {"audit.read", "users.read"}},
        {"clerk", "Clerk", std::nullopt, {}},
        {"zz-untranslated", "zz-untranslated", std::nullopt, {}}}},
      {"Ru",
       {{"clerk", "clerk", std::nullopt, {}},
        {"zz-untranslated", "zz-untranslated", std::nullopt, {}},
        {"admin", "Администратор", std::nullopt, {"audit.read", "users.read"}}}},
      {"fr",
       {{"admin", "admin", std::nullopt, {"audit.read", "users.read"}},
        {"clerk", "clerk", std::nullopt, {}},
        {"zz-untranslated", "zz-untranslated", std::nullopt, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    auto got = repo_->GetAllPositions(c.locale);
    ASSERT_TRUE(got) << ErrorText(got.error());
    ASSERT_TRUE(got->has_value());
    // Stops the test on a size mismatch, because the loop below indexes got by the expected list's
    // length.
    ASSERT_EQ((*got)->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(c.want[i].code);
      const models::PositionLocalized& p = (**got)[i];
      EXPECT_EQ(p.Code, c.want[i].code);
      EXPECT_EQ(p.Name, c.want[i].name);
      EXPECT_EQ(p.Description, c.want[i].description);
      EXPECT_EQ(codesOf(p.Permissions), c.want[i].permissions);
    }
  }
}

TEST_F(PositionRepositoryTest, DeletePositionByCodeTakesItsRowsAndGrantsAlong) {
  UUID user = newUser("holder@example.com");
  UUID position = newPosition("temp", "en", "Temporary");
  UUID kept = newPosition("kept", "en", "Kept");
  UUID perm = newPermission("temp.do");
  UUID kept_perm = newPermission("kept.do");
  ASSERT_EQ(repo_->AddPermissionToPosition(position, perm), nullptr);
  ASSERT_EQ(repo_->AddPermissionToPosition(kept, kept_perm), nullptr);
  assign(user, position);
  assign(user, kept);
  EXPECT_EQ(userPermissionCodes(user), (std::vector<std::string>{"kept.do", "temp.do"}));

  ASSERT_EQ(repo_->DeletePositionByCode("temp"), nullptr);
  // The code is already gone by now; deleting it again still succeeds.
  ASSERT_EQ(repo_->DeletePositionByCode("temp"), nullptr);
  EXPECT_EQ(userPermissionCodes(user), (std::vector<std::string>{"kept.do"}));
  EXPECT_EQ(userPositionCodes(user), (std::vector<std::string>{"kept"}));
  const std::string id = quoted(position);
  // Adds up the leftovers in the three dependent tables; counts can't be negative, so a sum of 0
  // means each table is clear.
  EXPECT_EQ(db_.Scalar("SELECT (SELECT count(*) FROM position_translations WHERE position_id = " + id +
                       ") + (SELECT count(*) FROM position_permissions WHERE position_id = " + id +
                       ") + (SELECT count(*) FROM user_positions WHERE position_id = " + id + ")"),
            "0");
  // The permission itself stays.
  EXPECT_TRUE(repo_->GetPermissionByCode("temp.do"));
}

// ---- Assignments -----------------------------------------------------------------------

TEST_F(PositionRepositoryTest, AssignPositionRecordsTheGivenOrCurrentTimes) {
  UUID user = newUser("assign@example.com");
  UUID admin = newUser("admin@example.com");
  UUID position = newPosition("viewer", "en", "Viewer");
  // The fraction checks that microseconds survive the trip to the database: 123456 must come back
  // as .123456.
  const Time from = Time(sys_days(year(2030) / 1 / 2)) + microseconds(123456);
  const Time to = Time(sys_days(year(2031) / 1 / 2));

  ASSERT_EQ(repo_->AssignPosition(user, position, admin, from, to), nullptr);
  // Same user and position as the call before. It adds a second row instead of replacing the
  // first, as the two counts below show.
  ASSERT_EQ(repo_->AssignPosition(user, position, std::nullopt, std::nullopt, std::nullopt), nullptr);

  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM user_positions WHERE assigned_by = " + quoted(admin) +
                       " AND valid_from = '2030-01-02T00:00:00.123456Z' AND valid_to = '2031-01-02T00:00:00Z'"),
            "1");
  // The window leaves room for the time that passes between the assignment and this query.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM user_positions WHERE assigned_by IS NULL AND valid_to IS NULL "
                       "AND valid_from BETWEEN now() - interval '10 minutes' AND now()"),
            "1");
}

// Whether an assignment counts is decided by its end time: rows that have ended are left out,
// while one that starts a year ahead is expected in the listings and the permission check.
TEST_F(PositionRepositoryTest, OnlyCurrentAssignmentsCount) {
  UUID user = newUser("current@example.com");
  UUID open = newPosition("open", "en", "A open");
  UUID future_start = newPosition("future-start", "en", "B future start");
  UUID future_end = newPosition("future-end", "en", "C future end");
  UUID ended = newPosition("ended", "en", "D ended");
  UUID revoked = newPosition("revoked", "en", "E revoked");
  const Time now = Now();
  struct Grant {
    UUID position;
    std::string permission;
  };
  // Each position gets a permission of its own, so a permission in a result tells which assignment
  // granted it.
  for (const Grant& g : {Grant{open, "p.open"}, Grant{future_start, "p.future-start"},
                         Grant{future_end, "p.future-end"}, Grant{ended, "p.ended"}, Grant{revoked, "p.revoked"}}) {
    ASSERT_EQ(repo_->AddPermissionToPosition(g.position, newPermission(g.permission)), nullptr);
  }
  assign(user, open);
  assign(user, future_start, now + hours(24 * 365));
  assign(user, future_end, std::nullopt, now + hours(24 * 365));
  assign(user, ended, now - hours(48), now - hours(24));
  assign(user, revoked);

  ASSERT_EQ(repo_->RevokePosition(user, revoked), nullptr);
  // Revocation ends every current row now, also one whose end lies ahead;
  // rows that ended already keep their end time.
  ASSERT_EQ(repo_->RevokePosition(user, future_end), nullptr);
  // Kept as the database's own text, so the comparison after the revocation is exact.
  const std::string ended_to = db_.Scalar("SELECT valid_to FROM user_positions WHERE position_id = " + quoted(ended));
  ASSERT_EQ(repo_->RevokePosition(user, ended), nullptr);
  EXPECT_EQ(db_.Scalar("SELECT valid_to FROM user_positions WHERE position_id = " + quoted(ended)), ended_to);
  const std::string revoked_to =
      db_.Scalar("SELECT valid_to FROM user_positions WHERE position_id = " + quoted(revoked));
  // Revoking again must not move the end time that the first revocation wrote.
  ASSERT_EQ(repo_->RevokePosition(user, revoked), nullptr);
  EXPECT_EQ(db_.Scalar("SELECT valid_to FROM user_positions WHERE position_id = " + quoted(revoked)), revoked_to);
  EXPECT_EQ(repo_->RevokePosition(user, NewUUID()), nullptr);

  // Positions come in order of their English names, A open before B future start; permissions are
  // sorted by code, which reverses the two.
  EXPECT_EQ(userPositionCodes(user), (std::vector<std::string>{"open", "future-start"}));
  EXPECT_EQ(userPermissionCodes(user), (std::vector<std::string>{"p.future-start", "p.open"}));

  struct Case {
    std::string permission;
    bool want;
    std::string want_code;
  };
  const Case cases[] = {
      {"p.open", true, "open"},    {"p.future-start", true, "future-start"},
      {"p.ended", false, ""},      {"p.revoked", false, ""},
      {"p.future-end", false, ""}, {"p.unknown", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permission);
    // The pair holds the answer and the code of the position that grants the permission; the code
    // is empty when the answer is false.
    EXPECT_EQ(repo_->UserHasPermission(user, c.permission), std::make_pair(c.want, c.want_code));
  }
}

TEST_F(PositionRepositoryTest, UserListingsWithoutPositionsAreAbsent) {
  UUID user = newUser("nobody@example.com");
  // A position exists but nobody holds it, so the empty result below comes from filtering by user
  // and not from an empty table.
  newPosition("unassigned", "en", "Unassigned");
  auto positions = repo_->GetUserPositions(user, "en");
  ASSERT_TRUE(positions) << ErrorText(positions.error());
  EXPECT_FALSE(positions->has_value());
  auto permissions = repo_->GetUserPermissions(user);
  ASSERT_TRUE(permissions) << ErrorText(permissions.error());
  EXPECT_FALSE(permissions->has_value());
}

// Nothing prevents a user from holding two current rows for one position. The position listing
// shows each row, while the permission listing removes duplicates.
TEST_F(PositionRepositoryTest, TwoCurrentRowsListThePositionTwiceButEachPermissionOnce) {
  UUID user = newUser("twice@example.com");
  UUID position = newPosition("support", "de", "Kundendienst", std::string("Hilft Kunden"));
  UUID other = newPosition("webhooks", "en", "Webhooks");
  UUID answer = newPermission("tickets.answer");
  UUID close = newPermission("tickets.close");
  ASSERT_EQ(repo_->AddPermissionToPosition(position, answer), nullptr);
  ASSERT_EQ(repo_->AddPermissionToPosition(position, close), nullptr);
  ASSERT_EQ(repo_->AddPermissionToPosition(other, close), nullptr);
  assign(user, position);
  assign(user, position);
  assign(user, other);

  auto listed = repo_->GetUserPositions(user, "DE");
  ASSERT_TRUE(listed) << ErrorText(listed.error());
  ASSERT_TRUE(listed->has_value());
  // "Kundendienst" sorts before "webhooks" in any collation, upper case first or not.
  EXPECT_EQ(codesOf(*listed), (std::vector<std::string>{"support", "support", "webhooks"}));
  const models::PositionLocalized& support = (**listed)[0];
  EXPECT_EQ(support.Name, "Kundendienst");
  EXPECT_EQ(support.Description, std::optional<std::string>("Hilft Kunden"));
  EXPECT_EQ(codesOf(support.Permissions), (std::vector<std::string>{"tickets.answer", "tickets.close"}));
  // The repeated entry carries the full permission list too, not just the first one.
  EXPECT_EQ((**listed)[1].Permissions.size(), 2u);
  const models::PositionLocalized& webhooks = (**listed)[2];
  // This position has only an English translation, so the German listing falls back to its code,
  // in lower case.
  EXPECT_EQ(webhooks.Name, "webhooks");
  EXPECT_FALSE(webhooks.Description.has_value());
  EXPECT_EQ(codesOf(webhooks.Permissions), (std::vector<std::string>{"tickets.close"}));

  // Without removing duplicates there would be five entries: two permissions for each of the two
  // support rows, plus tickets.close again through webhooks.
  EXPECT_EQ(userPermissionCodes(user), (std::vector<std::string>{"tickets.answer", "tickets.close"}));
}

TEST(PositionRepositoryUnreachable, UserHasPermissionAnswersFalse) {
  // Nothing listens on port 1; every statement fails to connect.
  auto pool = db::PgPool::Create("postgres://postgres@127.0.0.1:1/postgres?connect_timeout=2");
  // Creating the pool succeeds even with no server to reach; the failure shows up only when a
  // statement needs a connection.
  ASSERT_TRUE(pool) << ErrorText(pool.error());
  auto repo = NewPositionRepository(*pool);
  // This method has no way to report an error, so a failed lookup gives the same answer as a
  // missing permission. The two calls below do report theirs.
  EXPECT_EQ(repo->UserHasPermission(NewUUID(), "anything"), std::make_pair(false, std::string()));
  EXPECT_FALSE(repo->GetUserPositions(NewUUID(), "en"));
  EXPECT_NE(repo->UpsertPositionForLocale("code", "en", "Name", std::nullopt), nullptr);
}

}  // namespace
}  // namespace latchkey::repositories
