// Applying the migration file: idempotence, all-or-nothing and errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

#include "db/pg.h"
#include "db/pg_migrations.h"
#include "support/stores.h"

namespace latchkey::db {
namespace {

using testing::TestDatabase;

// A file of its own under the temporary directory, removed at the end.
class TempFile {
 public:
  // mkstemp fills in the X's in place, which is why the name is a writable array and not a string
  // literal. It also creates the file, so the name is already taken when the descriptor is closed
  // and the file is opened again by path.
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/latchkey_migration_XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the text is on disk before a caller uses path(). Writing a std::string uses its
    // length, so NUL bytes inside the text are kept.
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(MigrationsTest, SchemaFileAppliesAgainOnExistingSchema) {
  TestDatabase db(false);
  EXPECT_EQ(RunMigrations(testing::SchemaPath(), *db.Pool()), nullptr);
  // A row put in between the two runs: it would be gone if the second run dropped and rebuilt the
  // tables.
  db.Exec("INSERT INTO permissions (code) VALUES ('kept')");
  EXPECT_EQ(RunMigrations(testing::SchemaPath(), *db.Pool()), nullptr);
  // The record of the applied version is left out of the count. Adding a table to the schema file
  // or taking one away means changing the number expected here.
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename <> 'schema_version'"),
            "19");
  EXPECT_EQ(db.Scalar("SELECT code FROM permissions"), "kept");
}

// The file runs only when its version differs from the recorded one: an
// index dropped by hand stays dropped until the file changes.
TEST(MigrationsTest, TheFileRunsOnlyWhenItsVersionDiffers) {
  TestDatabase db(false);
  ASSERT_EQ(RunMigrations(testing::SchemaPath(), *db.Pool()), nullptr);
  std::ifstream in(testing::SchemaPath());
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration. Stream buffer iterators skip no whitespace, so the version is computed over the
  // exact bytes of the file.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(db.Scalar("SELECT version FROM schema_version"), SchemaVersion(text));
  EXPECT_EQ(SchemaVersion(text).size(), 64u);

  db.Exec("DROP INDEX user_positions_user_id_idx");
  ASSERT_EQ(RunMigrations(testing::SchemaPath(), *db.Pool()), nullptr);
  // to_regclass yields NULL for a name that does not exist instead of failing, and Scalar shows
  // that as "<null>".
  EXPECT_EQ(db.Scalar("SELECT to_regclass('user_positions_user_id_idx')"), "<null>");

  // An SQL comment changes the version but not the schema, so the index can only come back because
  // the whole file ran again over the existing tables.
  TempFile changed(text + "\n-- one more line\n");
  ASSERT_EQ(RunMigrations(changed.path(), *db.Pool()), nullptr);
  EXPECT_EQ(db.Scalar("SELECT to_regclass('user_positions_user_id_idx')"), "user_positions_user_id_idx");
  EXPECT_EQ(db.Scalar("SELECT version FROM schema_version"), SchemaVersion(text + "\n-- one more line\n"));
  // The new version replaces the recorded one; a second row would make this 2.
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM schema_version"), "1");
}

// Instances started together on an empty database: one applies the file,
// the others wait for it and find it applied.
TEST(MigrationsTest, ConcurrentStartsAreSerialised) {
  TestDatabase db(false);
  constexpr int kStarts = 6;
  // Sized before the threads start and not resized afterwards: each thread writes only its own
  // element, so no lock is needed, and the joins come before the reads.
  std::vector<Error> errors(kStarts);
  std::vector<std::thread> starts;
  std::latch go(kStarts);
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      // Holds each thread until all six have arrived, so that the migrations begin close together
      // and really compete.
      go.arrive_and_wait();
      errors[i] = RunMigrations(testing::SchemaPath(), *db.Pool());
    });
  }
  for (auto& t : starts) t.join();
  for (const Error& err : errors) EXPECT_EQ(err, nullptr) << ErrorText(err);
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM schema_version"), "1");
}

// A database from before token families: its codes and refresh tokens each
// become a family of their own, and none counts as spent.
TEST(MigrationsTest, RowsFromBeforeTokenFamiliesGetFamiliesOfTheirOwn) {
  TestDatabase db(false);
  ASSERT_EQ(RunMigrations(testing::SchemaPath(), *db.Pool()), nullptr);
  db.Exec("ALTER TABLE authorization_codes DROP COLUMN grant_id");
  db.Exec("ALTER TABLE refresh_tokens DROP COLUMN grant_id, DROP COLUMN spent_at");
  // Without this the recorded version would still match the file, the next run would skip it, and
  // the dropped columns would not return.
  db.Exec("DROP TABLE schema_version");  // nor did the version record exist then
  db.Exec(
      "INSERT INTO users (id, email, password_hash, first_name, second_name, sex) VALUES "
      "('00000000-0000-0000-0000-000000000001', 'a@test', 'h', 'Ann', 'Lee', 'FEMALE')");
  db.Exec(
      "INSERT INTO oauth_clients (id, client_id, client_secret, name, redirect_uris, grant_types, scopes, trusted) "
      "VALUES ('00000000-0000-0000-0000-000000000002', 'c', '', 'App', '[]', '[]', '[]', false)");
  // Two rows in each table, because a single row could not tell a family of its own from one
  // default value shared by the whole table.
  for (const char* hash : {"t1", "t2"}) {
    db.Exec(std::string("INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, created_at) "
                        "VALUES ('") +
            hash +
            "', '00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-000000000002', '[]', now(), "
            "now())");
    db.Exec(std::string("INSERT INTO authorization_codes (code_hash, user_id, client_id, redirect_uri, scopes, "
                        "code_challenge, code_challenge_method, expires_at, created_at) VALUES ('") +
            hash +
            "', '00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-000000000002', 'x', '[]', "
            "'c', 'S256', now(), now())");
  }

  ASSERT_EQ(RunMigrations(testing::SchemaPath(), *db.Pool()), nullptr);
  // count(DISTINCT) ignores NULLs, so 2 means that both rows got a value and that the values
  // differ. A token marked as spent would drop out through the WHERE clause.
  EXPECT_EQ(db.Scalar("SELECT count(DISTINCT grant_id) FROM refresh_tokens WHERE spent_at IS NULL"), "2");
  EXPECT_EQ(db.Scalar("SELECT count(DISTINCT grant_id) FROM authorization_codes"), "2");
  // The token and the code made from the same hash are not tied together either: no family is
  // shared between the two tables.
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM refresh_tokens r JOIN authorization_codes c USING (grant_id)"), "0");
}

TEST(MigrationsTest, FailingStatementUndoesTheWholeFile) {
  TestDatabase db(false);
  // The first two statements are valid and only the third fails, so a first_table left behind
  // would show that the file was applied in part.
  TempFile file(
      "CREATE TABLE first_table (id int);\n"
      "INSERT INTO first_table VALUES (1);\n"
      "CREATE TABLE second_table (id no_such_type);\n");
  Error err = RunMigrations(file.path(), *db.Pool());
  EXPECT_EQ(ErrorText(err),
            "failed to execute migrations: ERROR: type \"no_such_type\" does not exist (SQLSTATE 42704)");
  EXPECT_EQ(SQLState(err), "42704");
  EXPECT_EQ(db.Scalar("SELECT to_regclass('first_table')"), "<null>");
}

TEST(MigrationsTest, ANulByteFailsTheWholeFile) {
  TestDatabase db(false);
  // The length is passed because construction from a plain literal would stop at the NUL. It is 34
  // bytes for the first line, 1 for the NUL and 33 for the second line, 68 in all; change it
  // together with the text.
  TempFile file(std::string("CREATE TABLE before_nul (id int);\n\0CREATE TABLE after_nul (id int);\n", 68));
  Error err = RunMigrations(file.path(), *db.Pool());
  EXPECT_EQ(ErrorText(err), "failed to execute migrations: query text contains a NUL byte");
  // The statement before the NUL is valid by itself, so this would find a table if the text had
  // been cut at the NUL and run.
  EXPECT_EQ(db.Scalar("SELECT to_regclass('before_nul')"), "<null>");
  EXPECT_EQ(db.Scalar("SELECT to_regclass('after_nul')"), "<null>");
}

TEST(MigrationsTest, UnreadableFile) {
  TestDatabase db(false);
  Error err = RunMigrations("/nonexistent/schema.sql", *db.Pool());
  EXPECT_EQ(ErrorText(err), "failed to execute migrations: open /nonexistent/schema.sql: No such file or directory");
  // A directory opens but cannot be read as a file.
  err = RunMigrations("/tmp", *db.Pool());
  EXPECT_EQ(ErrorText(err), "failed to execute migrations: read /tmp: Is a directory");
}

}  // namespace
}  // namespace latchkey::db
