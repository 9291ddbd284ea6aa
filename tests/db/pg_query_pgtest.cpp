// Statements, rows, errors and transactions against a real database.
#include <gtest/gtest.h>

#include "db/pg.h"
#include "support/stores.h"

namespace latchkey::db {
namespace {

using testing::TestDatabase;

// Each test runs on its own fixture object, so it gets its own db_ and its own run of SetUp. The
// CREATE TABLE has no IF NOT EXISTS, and the tests count on items starting empty, so the database
// must not hold that table beforehand.
class PgQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Exec(
        "CREATE TABLE items (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), name text NOT NULL UNIQUE, "
        "note text, flag boolean NOT NULL DEFAULT false, at timestamptz NOT NULL DEFAULT now(), day date)");
  }

  TestDatabase db_{false};
};

// The RETURNING list matches the column list of kByName, so one set of indices reads both results:
// 0 id, 1 name, 2 note, 3 flag, 4 at, 5 day. Changing the order in one statement means changing it
// in the other and in the reads below. The id is not a parameter, since the table default
// generates it.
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
  // The note goes in as NULL, and the day as plain text that the server converts to a date. Line
  // by line the five values follow $1 to $5 of kInsert.
  auto inserted = db_.Pool()->QueryRow(kInsert, {Param(std::string("a")), Param(std::optional<std::string>()),
                                                 Param(true), Param(*at), std::string("1990-05-01")});
  ASSERT_TRUE(inserted) << ErrorText(inserted.error());
  auto rows = db_.Pool()->QueryRow(kByName, {Param(std::string("a"))});
  ASSERT_TRUE(rows) << ErrorText(rows.error());
  ASSERT_EQ(rows->Size(), 1);
  auto id = rows->GetUUID(0, 0);
  ASSERT_TRUE(id);
  // The server made this id, so the only way to know it is from the RETURNING row; the later
  // SELECT must yield the same one.
  EXPECT_EQ(*id, *inserted->GetUUID(0, 0));
  EXPECT_EQ(rows->Text(0, 1), "a");
  EXPECT_TRUE(rows->IsNull(0, 2));
  EXPECT_EQ(rows->GetOptText(0, 2), std::nullopt);
  EXPECT_EQ(rows->GetBool(0, 3), true);
  // A timestamptz keeps microseconds, so the six decimals .123456 survive the round trip and exact
  // equality holds. A seventh decimal in the input would not come back.
  EXPECT_EQ(rows->GetTime(0, 4), *at);
  auto opt_at = rows->GetOptTime(0, 4);
  ASSERT_TRUE(opt_at);
  EXPECT_EQ(*opt_at, std::optional<Time>(*at));
  // A date column read as a time gives midnight UTC of that day, here 1990-05-01T00:00:00Z.
  EXPECT_EQ(rows->GetTime(0, 5), *day);
  // A NULL read where a value is required, and text that is no UUID.
  EXPECT_FALSE(rows->GetTime(0, 2));
  EXPECT_FALSE(rows->GetUUID(0, 1));
  auto opt_null = rows->GetOptTime(0, 2);
  // Two layers are checked here: the outer result says that the read succeeded, the inner optional
  // says that the value was NULL. GetTime on the same cell fails instead.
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
  ASSERT_TRUE(
      db_.Pool()->Query(kInsert, {Param(std::string("dup")), std::nullopt, Param(false), Param(Now()), std::nullopt}));
  // The same name a second time breaks the UNIQUE rule on items.name. The constraint has no name
  // in the CREATE TABLE, so PostgreSQL derives items_name_key from table and column, and the
  // expected message depends on both.
  auto again =
      db_.Pool()->Query(kInsert, {Param(std::string("dup")), std::nullopt, Param(false), Param(Now()), std::nullopt});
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

TEST_F(PgQueryTest, ANulByteInAParameterIsRefusedNotCutShort) {
  ASSERT_TRUE(
      db_.Pool()->Query(kInsert, {Param(std::string("a")), std::nullopt, Param(false), Param(Now()), std::nullopt}));
  // The length 3 is needed: built from the bare literal, the string would end at the NUL and be
  // just "a". That is also why row "a" is inserted first: a lookup with a shortened parameter
  // would find it and succeed, where a refusal is expected.
  const std::string with_nul("a\0b", 3);
  auto found = db_.Pool()->QueryRow(kByName, {Param(with_nul)});
  ASSERT_FALSE(found);
  EXPECT_EQ(ErrorText(found.error()), "parameter $1 contains a NUL byte");
  auto inserted =
      db_.Pool()->Query(kInsert, {Param(std::string("c")), Param(with_nul), Param(false), Param(Now()), std::nullopt});
  ASSERT_FALSE(inserted);
  EXPECT_EQ(ErrorText(inserted.error()), "parameter $2 contains a NUL byte");
  // Still only "a" is stored, so the refused insert of "c" did not reach the table with a
  // shortened note.
  EXPECT_EQ(db_.Scalar("SELECT string_agg(name, ',' ORDER BY name) FROM items"), "a");
}

// Statements with few and with many parameters travel alike: every value
// reaches its own placeholder, NULLs included, on first use and on reuse.
TEST_F(PgQueryTest, ParametersReachTheirPlaceholdersWhateverTheirNumber) {
  struct Case {
    std::string name;
    Statement st;
    int count;
  };
  // Each case has its own statement name, because a prepared statement is kept under its name and
  // the texts differ. The ::text casts are needed too: concat_ws accepts values of any type, so
  // the server could not work out the parameter types by itself.
  const Case cases[] = {
      {"one", {"echo_params_1", "SELECT concat_ws(',', $1::text)"}, 1},
      {"sixteen",
       {"echo_params_16",
        "SELECT concat_ws(',', $1::text, $2::text, $3::text, $4::text, $5::text, $6::text, $7::text, $8::text, "
        "$9::text, $10::text, $11::text, $12::text, $13::text, $14::text, $15::text, $16::text)"},
       16},
      {"seventeen",
       {"echo_params_17",
        "SELECT concat_ws(',', $1::text, $2::text, $3::text, $4::text, $5::text, $6::text, $7::text, $8::text, "
        "$9::text, $10::text, $11::text, $12::text, $13::text, $14::text, $15::text, $16::text, $17::text)"},
       17},
      {"twenty-five",
       {"echo_params_25",
        "SELECT concat_ws(',', $1::text, $2::text, $3::text, $4::text, $5::text, $6::text, $7::text, $8::text, "
        "$9::text, $10::text, $11::text, $12::text, $13::text, $14::text, $15::text, $16::text, $17::text, "
        "$18::text, $19::text, $20::text, $21::text, $22::text, $23::text, $24::text, $25::text)"},
       25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PgParams params;
    std::string want;
    // Builds the parameters and the expected text side by side. With a count of 16, positions 3,
    // 6, 9, 12 and 15 are NULL and the text runs v1,v2,v4,v5,v7 and so on up to v16. The number in
    // each value is its position, so two swapped values would change the order in the result.
    for (int i = 1; i <= c.count; ++i) {
      // Every third value is NULL, which concat_ws leaves out.
      if (i % 3 == 0) {
        params.push_back(std::nullopt);
        continue;
      }
      params.push_back("v" + std::to_string(i));
      want += (want.empty() ? "" : ",") + *params.back();
    }
    // The first run meets a statement name not used before in this test, the second repeats it
    // with the same parameters and must give the same text.
    for (int run = 0; run < 2; ++run) {
      auto rows = db_.Pool()->QueryRow(c.st, params);
      ASSERT_TRUE(rows) << ErrorText(rows.error());
      EXPECT_EQ(rows->Text(0, 0), want);
    }
  }
}

TEST_F(PgQueryTest, AffectedRows) {
  for (const char* name : {"x", "y"}) {
    ASSERT_TRUE(
        db_.Pool()->Query(kInsert, {Param(std::string(name)), std::nullopt, Param(false), Param(Now()), std::nullopt}));
  }
  auto del = db_.Pool()->Query(kDelete, {Param(std::string("x"))});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->AffectedRows(), 1);
  // Deleting a row that is already gone succeeds with a count of 0. Query does not turn that into
  // ErrNoRows as QueryRow does for an empty result.
  del = db_.Pool()->Query(kDelete, {Param(std::string("x"))});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->AffectedRows(), 0);
}

TEST_F(PgQueryTest, TransactionCommitsAndRollsBack) {
  auto name = [](const char* n) {
    return PgParams{Param(std::string(n)), std::nullopt, Param(false), Param(Now()), std::nullopt};
  };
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
    // Scalar asks outside the transaction, and PostgreSQL does not show uncommitted rows to other
    // sessions, hence 0 while tx itself finds the row.
    EXPECT_EQ(db_.Scalar("SELECT count(*) FROM items WHERE name = 'dropped'"), "0");
  }
  // The second block ended without Commit, so the destructor of tx rolled the insert back and only
  // the row of the first block is left.
  EXPECT_EQ(db_.Scalar("SELECT string_agg(name, ',' ORDER BY name) FROM items"), "kept");
  auto rows = db_.Pool()->QueryRow(kByName, {Param(std::string("dropped"))});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), ErrNoRows);
}

// A transaction begun with its first statements in one batch: their rows in
// order, statements prepared on the way (once per connection, also when the
// same statement comes twice), and a failing one fails the whole, which
// leaves nothing behind and the connection usable.
TEST_F(PgQueryTest, BeginWithRunsItsStatementsInOneBatch) {
  auto item = [](const char* n) {
    return PgParams{Param(std::string(n)), std::nullopt, Param(true), Param(Now()), std::nullopt};
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "statements new to the connection" : "statements prepared before");
    const std::string first = "first" + std::to_string(round), second = "second" + std::to_string(round);
    // The batch depends on its order: the lookup in third place finds a row that the first call
    // inserted, and the delete matches nothing yet must not fail the batch. Result i in
    // begun->rows belongs to call i. The names carry the round number, since the second round
    // would otherwise collide with rows the first one committed.
    const StatementCall calls[] = {{kInsert, item(first.c_str())},
                                   {kInsert, item(second.c_str())},
                                   {kByName, {Param(first)}},
                                   {kDelete, {Param(std::string("absent"))}}};
    auto begun = db_.Pool()->BeginWith(calls);
    ASSERT_TRUE(begun) << ErrorText(begun.error());
    ASSERT_EQ(begun->rows.size(), 4u);
    EXPECT_EQ(begun->rows[0].Text(0, 1), first);
    EXPECT_EQ(begun->rows[1].Text(0, 1), second);
    EXPECT_EQ(begun->rows[2].Size(), 1);
    EXPECT_EQ(begun->rows[3].AffectedRows(), 0);
    EXPECT_EQ(db_.Scalar("SELECT count(*) FROM items WHERE name = '" + first + "'"), "0") << "not yet committed";
    EXPECT_EQ(begun->tx.Commit(), nullptr);
    EXPECT_EQ(db_.Scalar("SELECT count(*) FROM items WHERE name IN ('" + first + "', '" + second + "')"), "2");
  }

  // The middle insert collides with first0, which round 0 committed. One insert stands before it
  // and one after, so the check below covers both a statement that had already run and one that
  // was still to come.
  const StatementCall failing[] = {{kInsert, item("third")}, {kInsert, item("first0")}, {kInsert, item("fourth")}};
  auto refused = db_.Pool()->BeginWith(failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(SQLState(refused.error()), "23505") << ErrorText(refused.error());
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM items WHERE name IN ('third', 'fourth')"), "0");
  EXPECT_TRUE(db_.Pool()->QueryRow(kByName, {Param(std::string("second1"))}));
}

TEST(PgTransactionTest, CommitReportsFailure) {
  TestDatabase db(false);
  // The parent table stays empty, so the value 42 in child can never satisfy its reference.
  // DEFERRABLE INITIALLY DEFERRED moves that check from the INSERT to the COMMIT, which lets the
  // statement succeed and the commit fail.
  db.Exec(
      "CREATE TABLE parent (id int PRIMARY KEY); "
      "CREATE TABLE child (parent_id int REFERENCES parent DEFERRABLE INITIALLY DEFERRED); "
      "CREATE TABLE uniq (v int UNIQUE); INSERT INTO uniq VALUES (1)");
  constexpr Statement kOrphan{"insert_orphan", "INSERT INTO child VALUES (42)"};
  constexpr Statement kDupe{"insert_dupe", "INSERT INTO uniq VALUES (1)"};
  constexpr Statement kFresh{"insert_fresh", "INSERT INTO uniq VALUES (2)"};

  // The deferred check runs only at COMMIT, which then fails.
  {
    auto tx = db.Pool()->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Query(kOrphan, {}));
    Error err = tx->Commit();
    EXPECT_EQ(SQLState(err), "23503");
    EXPECT_EQ(ErrorText(err),
              "ERROR: insert or update on table \"child\" violates foreign key constraint \"child_parent_id_fkey\" "
              "(SQLSTATE 23503)");
  }
  // A statement failed earlier: the server answers COMMIT with ROLLBACK,
  // which is no success either, and the later insert is gone with it.
  {
    auto tx = db.Pool()->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Query(kFresh, {}));
    auto dupe = tx->Query(kDupe, {});
    ASSERT_FALSE(dupe);
    EXPECT_EQ(SQLState(dupe.error()), "23505");
    // After a failed statement PostgreSQL refuses further ones in that transaction with 25P02. The
    // value 2 is already in from the first kFresh, so a server that still ran the statement would
    // report 23505 here.
    auto after = tx->Query(kFresh, {});
    ASSERT_FALSE(after);
    EXPECT_EQ(SQLState(after.error()), "25P02");
    EXPECT_EQ(ErrorText(tx->Commit()), "commit unexpectedly resulted in rollback");
  }
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM child"), "0");
  EXPECT_EQ(db.Scalar("SELECT string_agg(v::text, ',') FROM uniq"), "1");
  // The connections came back clean: a new transaction works.
  auto tx = db.Pool()->Begin();
  ASSERT_TRUE(tx);
  // Inserting 2 can only succeed because the earlier insert of 2 was rolled back; had it stayed,
  // UNIQUE would reject this one.
  ASSERT_TRUE(tx->Query(kFresh, {}));
  EXPECT_EQ(tx->Commit(), nullptr);
  EXPECT_EQ(db.Scalar("SELECT string_agg(v::text, ',' ORDER BY v) FROM uniq"), "1,2");
}

TEST(PgTransactionTest, MovedTransactionRollsBackOnce) {
  TestDatabase db(false);
  db.Exec("CREATE TABLE t (v int)");
  constexpr Statement kInsertT{"insert_t", "INSERT INTO t VALUES (1)"};
  // With one connection in the pool, a transaction that failed to give it back would leave none
  // for the Ping at the end.
  auto pool = PgPool::Create(db.URL() + "?pool_max_conns=1");
  ASSERT_TRUE(pool);
  {
    auto tx = (*pool)->Begin();
    ASSERT_TRUE(tx);
    // The moved-from tx is still destroyed at the end of the block, after moved, as locals die in
    // reverse order. It must then neither roll back nor return the connection a second time.
    Transaction moved(std::move(*tx));
    ASSERT_TRUE(moved.Query(kInsertT, {}));
  }
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM t"), "0");
  // The single connection is free again.
  EXPECT_EQ((*pool)->Ping(std::chrono::seconds(5)), nullptr);
}

TEST(PgSimpleTest, ExecSimpleRunsSeveralStatements) {
  TestDatabase db(false);
  EXPECT_EQ(db.Pool()->ExecSimple("CREATE TABLE s (v int); INSERT INTO s VALUES (1), (2); SELECT * FROM s"), nullptr);
  EXPECT_EQ(db.Scalar("SELECT sum(v) FROM s"), "3");
  // PostgreSQL runs several statements sent as one simple query in a single implicit transaction.
  // The division by zero therefore undoes the insert of 3 as well, and the sum stays 1 + 2 = 3
  // instead of becoming 6.
  Error err = db.Pool()->ExecSimple("INSERT INTO s VALUES (3); SELECT 1/0");
  EXPECT_EQ(SQLState(err), "22012");
  EXPECT_EQ(ErrorText(err), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(db.Scalar("SELECT sum(v) FROM s"), "3");
  EXPECT_EQ(db.Pool()->ExecSimple(""), nullptr);
}

}  // namespace
}  // namespace latchkey::db
