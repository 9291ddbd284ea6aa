// The schema's defaults, keys and what deleting a referenced row does.
#include <gtest/gtest.h>

#include "db/pg.h"
#include "support/stores.h"

namespace latchkey::db {
namespace {

using testing::TestDatabase;

class SchemaTest : public ::testing::Test {
 protected:
  // Inserts a row and gives back its generated id.
  std::string Insert(const std::string& sql) { return db_.Scalar(sql + " RETURNING id"); }

  std::string NewUser(const std::string& email) {
    return Insert("INSERT INTO users (email, password_hash, first_name, second_name, sex) VALUES ('" + email +
                  "', 'h', 'Ann', 'Lee', 'FEMALE')");
  }
  std::string NewClient(const std::string& client_id) {
    return Insert(
        "INSERT INTO oauth_clients (client_id, client_secret, name, redirect_uris, grant_types, scopes, trusted) "
        "VALUES ('" +
        client_id + "', '', 'App', '[]', '[]', '[]', false)");
  }
  std::string NewPosition(const std::string& code) {
    return Insert("INSERT INTO positions (code) VALUES ('" + code + "')");
  }
  std::string NewPermission(const std::string& code) {
    return Insert("INSERT INTO permissions (code) VALUES ('" + code + "')");
  }
  std::string Count(const std::string& table, const std::string& where) {
    return db_.Scalar("SELECT count(*) FROM " + table + " WHERE " + where);
  }
  // The SQLSTATE of a statement that must fail.
  std::string FailingState(const std::string& sql) { return SQLState(db_.Pool()->ExecSimple(sql)); }

  TestDatabase db_;
};

TEST_F(SchemaTest, Defaults) {
  std::string user = NewUser("a@test");
  EXPECT_EQ(ParseUUID(user).has_value(), true) << user;
  EXPECT_EQ(db_.Scalar("SELECT is_admin FROM users WHERE id = '" + user + "'"), "f");
  EXPECT_EQ(db_.Scalar("SELECT created_at = updated_at AND created_at <= now() AND birth_date IS NULL FROM users"),
            "t");

  std::string client = NewClient("c1");
  EXPECT_EQ(db_.Scalar("SELECT is_active AND created_at = updated_at FROM oauth_clients WHERE id = '" + client + "'"),
            "t");
  std::string position = NewPosition("p1");
  EXPECT_EQ(db_.Scalar("SELECT created_at = updated_at FROM positions WHERE id = '" + position + "'"), "t");
  std::string permission = NewPermission("perm1");
  EXPECT_EQ(db_.Scalar("SELECT description IS NULL FROM permissions WHERE id = '" + permission + "'"), "t");
  EXPECT_NE(NewUser("b@test"), user);

  // Raw JSON text comes back byte for byte, and birth dates keep the instant.
  db_.Exec("UPDATE oauth_clients SET scopes = '[ \"a\",\"b\" ]'");
  EXPECT_EQ(db_.Scalar("SELECT scopes FROM oauth_clients"), "[ \"a\",\"b\" ]");
  db_.Exec("UPDATE users SET birth_date = '1990-05-01T13:45:00.5Z' WHERE id = '" + user + "'");
  EXPECT_EQ(db_.Scalar("SELECT birth_date FROM users WHERE id = '" + user + "'"), "1990-05-01 13:45:00.5+00");
}

TEST_F(SchemaTest, KeysRejectDuplicates) {
  std::string position = NewPosition("dup_pos");
  std::string permission = NewPermission("dup_perm");
  NewUser("same@test");
  NewClient("same_client");
  db_.Exec("INSERT INTO position_translations (position_id, locale, name) VALUES ('" + position + "', 'en', 'A')");
  db_.Exec("INSERT INTO position_permissions VALUES ('" + position + "', '" + permission + "')");

  struct Case {
    std::string name;
    std::string sql;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"e-mail",
       "INSERT INTO users (email, password_hash, first_name, second_name, sex) "
       "VALUES ('same@test', 'h', 'Bo', 'Li', 'MALE')",
       "23505"},
      {"client identifier",
       "INSERT INTO oauth_clients (client_id, client_secret, name, redirect_uris, grant_types, "
       "scopes, trusted) VALUES ('same_client', '', 'B', '[]', '[]', '[]', true)",
       "23505"},
      {"position code", "INSERT INTO positions (code) VALUES ('dup_pos')", "23505"},
      {"permission code", "INSERT INTO permissions (code) VALUES ('dup_perm')", "23505"},
      {"translation per locale",
       "INSERT INTO position_translations (position_id, locale, name) VALUES ('" + position + "', 'en', 'B')", "23505"},
      {"permission link", "INSERT INTO position_permissions VALUES ('" + position + "', '" + permission + "')",
       "23505"},
      {"missing required column",
       "INSERT INTO oauth_clients (client_id, client_secret, name, redirect_uris, "
       "grant_types, scopes) VALUES ('x', '', 'B', '[]', '[]', '[]')",
       "23502"},
      {"reference to no user",
       "INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, "
       "created_at) VALUES ('h', gen_random_uuid(), gen_random_uuid(), '[]', now(), now())",
       "23503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailingState(c.sql), c.want);
  }
  // Case matters for e-mails: they are compared as stored.
  NewUser("Same@test");
  EXPECT_EQ(Count("users", "true"), "2");
  // The conflict targets the repositories name are accepted.
  EXPECT_EQ(db_.Pool()->ExecSimple("INSERT INTO position_permissions VALUES ('" + position + "', '" + permission +
                                   "') ON CONFLICT DO NOTHING"),
            nullptr);
  EXPECT_EQ(
      db_.Pool()->ExecSimple("INSERT INTO position_translations (position_id, locale, name) VALUES ('" + position +
                             "', 'en', 'C') ON CONFLICT (position_id, locale) DO UPDATE SET name = "
                             "EXCLUDED.name"),
      nullptr);
  EXPECT_EQ(db_.Scalar("SELECT name FROM position_translations"), "C");
}

TEST_F(SchemaTest, OneStandingConsentPerUserAndClient) {
  std::string user = NewUser("c@test");
  std::string client = NewClient("consent_client");
  const std::string insert = "INSERT INTO user_consents (user_id, client_id, scopes, authorized_at) VALUES ('" + user +
                             "', '" + client + "', '[\"a\"]', now())";
  db_.Exec(insert);
  EXPECT_EQ(FailingState(insert), "23505");

  // Revoked rows do not count: revoke, stand again, revoke again.
  db_.Exec("UPDATE user_consents SET revoked_at = now(), revoked_by = '" + user + "'");
  db_.Exec(insert);
  db_.Exec("UPDATE user_consents SET revoked_at = now() WHERE revoked_at IS NULL");
  db_.Exec(insert);
  EXPECT_EQ(Count("user_consents", "revoked_at IS NULL"), "1");
  EXPECT_EQ(Count("user_consents", "revoked_at IS NOT NULL"), "2");

  // The consent upsert's conflict target matches the partial index.
  db_.Exec("INSERT INTO user_consents (user_id, client_id, scopes, authorized_at, last_used_at, revoked_at) VALUES ('" +
           user + "', '" + client +
           "', '[\"b\"]', now(), now(), NULL) ON CONFLICT (user_id, client_id) WHERE "
           "revoked_at IS NULL DO UPDATE SET scopes = EXCLUDED.scopes, last_used_at = now()");
  EXPECT_EQ(db_.Scalar("SELECT scopes FROM user_consents WHERE revoked_at IS NULL"), "[\"b\"]");
  EXPECT_EQ(Count("user_consents", "true"), "3");
}

TEST_F(SchemaTest, DeletingPositionRemovesItsRows) {
  std::string user = NewUser("p@test");
  std::string position = NewPosition("gone");
  std::string other = NewPosition("stays");
  std::string permission = NewPermission("read");
  for (const std::string& p : {position, other}) {
    db_.Exec("INSERT INTO position_translations (position_id, locale, name) VALUES ('" + p + "', 'en', 'N')");
    db_.Exec("INSERT INTO position_permissions VALUES ('" + p + "', '" + permission + "')");
    db_.Exec("INSERT INTO user_positions (user_id, position_id, valid_from) VALUES ('" + user + "', '" + p +
             "', now())");
  }
  // Assignments have no key: a second current one is a row of its own.
  db_.Exec("INSERT INTO user_positions (user_id, position_id, valid_from) VALUES ('" + user + "', '" + position +
           "', now())");

  db_.Exec("DELETE FROM positions WHERE code = 'gone'");
  for (const char* table : {"position_translations", "position_permissions", "user_positions"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count(table, "position_id = '" + position + "'"), "0");
    EXPECT_EQ(Count(table, "position_id = '" + other + "'"), "1");
  }
  EXPECT_EQ(Count("permissions", "true"), "1");
}

TEST_F(SchemaTest, DeletingUserOrPermissionSucceedsWhileReferenced) {
  std::string user = NewUser("u@test");
  std::string admin = NewUser("admin@test");
  std::string client = NewClient("del_client");
  std::string position = NewPosition("pos");
  std::string permission = NewPermission("perm");
  db_.Exec(
      "INSERT INTO authorization_codes (code_hash, user_id, client_id, redirect_uri, scopes, code_challenge, "
      "code_challenge_method, expires_at, created_at) VALUES ('ch', '" +
      user + "', '" + client + "', 'https://a/cb', '[]', 'x', 'S256', now(), now())");
  db_.Exec(
      "INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, created_at) VALUES ('th', '" +
      user + "', '" + client + "', '[]', now(), now())");
  db_.Exec("INSERT INTO user_consents (user_id, client_id, scopes, authorized_at, revoked_at, revoked_by) VALUES ('" +
           user + "', '" + client + "', 'null', now(), now(), '" + admin + "')");
  db_.Exec("INSERT INTO user_positions (user_id, position_id, assigned_by, valid_from) VALUES ('" + user + "', '" +
           position + "', '" + admin + "', now())");
  // Rows the administrator only signed stay when the administrator goes.
  std::string other = NewUser("other@test");
  db_.Exec("INSERT INTO user_positions (user_id, position_id, assigned_by, valid_from) VALUES ('" + other + "', '" +
           position + "', '" + admin + "', now())");
  db_.Exec("INSERT INTO user_consents (user_id, client_id, scopes, authorized_at, revoked_at, revoked_by) VALUES ('" +
           other + "', '" + client + "', '[]', now(), now(), '" + admin + "')");
  db_.Exec("INSERT INTO position_permissions VALUES ('" + position + "', '" + permission + "')");

  EXPECT_EQ(db_.Pool()->ExecSimple("DELETE FROM users WHERE id = '" + user + "'"), nullptr);
  for (const char* table : {"authorization_codes", "refresh_tokens", "user_consents", "user_positions"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count(table, "user_id = '" + user + "'"), "0");
  }
  EXPECT_EQ(db_.Pool()->ExecSimple("DELETE FROM users WHERE id = '" + admin + "'"), nullptr);
  EXPECT_EQ(Count("user_positions", "assigned_by = '" + admin + "'"), "1");
  EXPECT_EQ(Count("user_consents", "revoked_by = '" + admin + "'"), "1");

  EXPECT_EQ(db_.Pool()->ExecSimple("DELETE FROM permissions WHERE code = 'perm'"), nullptr);
  EXPECT_EQ(Count("position_permissions", "true"), "0");
  EXPECT_EQ(Count("positions", "true"), "1");
}

}  // namespace
}  // namespace latchkey::db
