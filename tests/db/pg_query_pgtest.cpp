// Statements, rows, errors and transactions against a real database.
#include <gtest/gtest.h>

#include "db/pg.h"
#include "support/stores.h"

namespace latchkey::db {
namespace {

using testing::TestDatabase;

class PgQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Exec(
        "CREATE TABLE items (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), name text NOT NULL UNIQUE, "
        "note text, flag boolean NOT NULL DEFAULT false, at timestamptz NOT NULL DEFAULT now(), day date)");
  }

  TestDatabase db_{false};
};

constexpr Statement kInsert{"items_insert",
                            "INSERT INTO items (name, note, flag, at, day) VALUES ($1, $2, $3, $4, $5) "
                            "RETURNING id, name, note, flag, at, day"};
constexpr Statement kByName{"items_by_name", "SELECT id, name, note, flag, at, day FROM items WHERE name = $1"};
constexpr Statement kAll{"items_all", "SELECT name FROM items ORDER BY name"};
constexpr Statement kDelete{"items_delete", "DELETE FROM items WHERE name = $1"};

TEST_F(PgQueryTest, WritesAndReadsTypedValues) {
  auto at = ParseRFC3339("2024-05-01T09:30:00.123456Z");
  ASSERT_TRUE(at);
  auto day = ParseRFC3339("1990-05-01T00:00:00Z");
  auto inserted = db_.Pool()->QueryRow(kInsert, {Param(std::string("a")), Param(std::optional<std::string>()),
                                                 Param(true), Param(*at), std::string("1990-05-01")});
  ASSERT_TRUE(inserted) << ErrorText(inserted.error());
  auto rows = db_.Pool()->QueryRow(kByName, {Param(std::string("a"))});
  ASSERT_TRUE(rows) << ErrorText(rows.error());
  ASSERT_EQ(rows->Size(), 1);
  auto id = rows->GetUUID(0, 0);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, *inserted->GetUUID(0, 0));
  EXPECT_EQ(rows->Text(0, 1), "a");
  EXPECT_TRUE(rows->IsNull(0, 2));
  EXPECT_EQ(rows->GetOptText(0, 2), std::nullopt);
  EXPECT_EQ(rows->GetBool(0, 3), true);
  EXPECT_EQ(rows->GetTime(0, 4), *at);
  auto opt_at = rows->GetOptTime(0, 4);
  ASSERT_TRUE(opt_at);
  EXPECT_EQ(*opt_at, std::optional<Time>(*at));
  EXPECT_EQ(rows->GetTime(0, 5), *day);
  // A NULL read where a value is required, and text that is no UUID.
  EXPECT_FALSE(rows->GetTime(0, 2));
  EXPECT_FALSE(rows->GetUUID(0, 1));
  auto opt_null = rows->GetOptTime(0, 2);
  ASSERT_TRUE(opt_null);
  EXPECT_EQ(*opt_null, std::nullopt);
}

TEST_F(PgQueryTest, QueryRowWithoutRowIsErrNoRows) {
  auto rows = db_.Pool()->QueryRow(kByName, {Param(std::string("missing"))});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), ErrNoRows);
  EXPECT_EQ(ErrorText(rows.error()), "no rows in result set");

  // Query itself answers an empty result.
  auto all = db_.Pool()->Query(kAll, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Size(), 0);
}

TEST_F(PgQueryTest, DuplicateIsPgErrorWithSQLState) {
  ASSERT_TRUE(db_.Pool()->Query(kInsert, {Param(std::string("dup")), std::nullopt, Param(false), Param(Now()),
                                          std::nullopt}));
  auto again = db_.Pool()->Query(kInsert, {Param(std::string("dup")), std::nullopt, Param(false), Param(Now()),
                                           std::nullopt});
  ASSERT_FALSE(again);
  EXPECT_EQ(SQLState(again.error()), "23505");
  EXPECT_EQ(ErrorText(again.error()),
            "ERROR: duplicate key value violates unique constraint \"items_name_key\" (SQLSTATE 23505)");
  // The SQLSTATE stays reachable through a wrapper.
  EXPECT_EQ(SQLState(Wrap("create item: ", again.error())), "23505");
  EXPECT_EQ(SQLState(NewError("plain")), "");
  // The pool goes on serving after a failed statement.
  EXPECT_TRUE(db_.Pool()->QueryRow(kByName, {Param(std::string("dup"))}));
}

TEST_F(PgQueryTest, AffectedRows) {
  for (const char* name : {"x", "y"}) {
    ASSERT_TRUE(db_.Pool()->Query(kInsert, {Param(std::string(name)), std::nullopt, Param(false), Param(Now()),
                                            std::nullopt}));
  }
  auto del = db_.Pool()->Query(kDelete, {Param(std::string("x"))});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->AffectedRows(), 1);
  del = db_.Pool()->Query(kDelete, {Param(std::string("x"))});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->AffectedRows(), 0);
}

TEST_F(PgQueryTest, TransactionCommitsAndRollsBack) {
  auto name = [](const char* n) { return PgParams{Param(std::string(n)), std::nullopt, Param(false), Param(Now()),
                                                  std::nullopt}; };
  {
    auto tx = db_.Pool()->Begin();
    ASSERT_TRUE(tx) << ErrorText(tx.error());
    ASSERT_TRUE(tx->Query(kInsert, name("kept")));
    EXPECT_EQ(tx->Commit(), nullptr);
    // After the commit the transaction is over.
    EXPECT_FALSE(tx->Query(kAll, {}));
  }
  {
    auto tx = db_.Pool()->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Query(kInsert, name("dropped")));
    // Visible inside, not outside, before the end.
    EXPECT_TRUE(tx->QueryRow(kByName, {Param(std::string("dropped"))}));
    EXPECT_EQ(db_.Scalar("SELECT count(*) FROM items WHERE name = 'dropped'"), "0");
  }
  EXPECT_EQ(db_.Scalar("SELECT string_agg(name, ',' ORDER BY name) FROM items"), "kept");
  auto rows = db_.Pool()->QueryRow(kByName, {Param(std::string("dropped"))});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), ErrNoRows);
}

}  // namespace
}  // namespace latchkey::db
