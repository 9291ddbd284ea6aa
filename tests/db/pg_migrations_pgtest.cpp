// Applying the migration file: idempotence, all-or-nothing and errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "db/pg.h"
#include "support/stores.h"

namespace latchkey::db {
namespace {

using testing::TestDatabase;

// A file of its own under the temporary directory, removed at the end.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/latchkey_migration_XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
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
  db.Exec("INSERT INTO permissions (code) VALUES ('kept')");
  EXPECT_EQ(RunMigrations(testing::SchemaPath(), *db.Pool()), nullptr);
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "10");
  EXPECT_EQ(db.Scalar("SELECT code FROM permissions"), "kept");
}

TEST(MigrationsTest, FailingStatementUndoesTheWholeFile) {
  TestDatabase db(false);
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
  TempFile file(std::string("CREATE TABLE before_nul (id int);\n\0CREATE TABLE after_nul (id int);\n", 68));
  Error err = RunMigrations(file.path(), *db.Pool());
  EXPECT_EQ(ErrorText(err), "failed to execute migrations: query text contains a NUL byte");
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
