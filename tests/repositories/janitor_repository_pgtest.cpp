// The janitor's statements on rows of every age: what goes, what stays for
// reuse detection, batches, and the lock that lets one instance clean.
#include "repositories/janitor_repository.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/stores.h"

namespace latchkey::repositories {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

// Rows go in through plain SQL, which lets a test set their ages relative to the database's own
// now(). The helpers write the fixed user id, and the token and code helpers the fixed client id,
// from SetUp.
class JanitorRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Exec(
        "INSERT INTO users (id, email, password_hash, first_name, second_name, sex) VALUES "
        "('00000000-0000-0000-0000-000000000001', 'a@test', 'h', 'Ann', 'Lee', 'FEMALE')");
    db_.Exec(
        "INSERT INTO oauth_clients (id, client_id, client_secret, name, redirect_uris, grant_types, scopes, trusted) "
        "VALUES ('00000000-0000-0000-0000-000000000002', 'c', '', 'App', '[]', '[]', '[]', false)");
  }

  // A refresh token named hash, expiring at the SQL time expires, spent or not.
  void RefreshToken(const std::string& hash, const std::string& expires, bool spent) {
    // hash is placed inside quotes but expires is spliced in bare, so it must be an SQL
    // expression. No grant_id is given; the grants test reads back the one the row received.
    db_.Exec(
        "INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, created_at, spent_at) "
        "VALUES ('" +
        hash + "', '00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-000000000002', '[]', " + expires +
        ", now(), " + (spent ? "now()" : "NULL") + ")");
  }

  // A consumed code is stamped with now() whatever its expiry, so a row can be long expired yet
  // consumed a moment ago.
  void Code(const std::string& hash, const std::string& expires, bool consumed) {
    db_.Exec(
        "INSERT INTO authorization_codes (code_hash, user_id, client_id, redirect_uri, scopes, code_challenge, "
        "code_challenge_method, expires_at, consumed_at, created_at) VALUES ('" +
        hash +
        "', '00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-000000000002', 'x', '[]', "
        "'c', 'S256', " +
        expires + ", " + (consumed ? "now()" : "NULL") + ", now())");
  }

  // A sign-in session named hash, ending at the SQL time expires and last
  // seen at the SQL time seen.
  void SigninSession(const std::string& hash, const std::string& expires, const std::string& seen) {
    db_.Exec(
        "INSERT INTO signin_sessions (token_hash, user_id, created_at, last_seen_at, expires_at, auth_time, amr, "
        "address, user_agent) VALUES ('" +
        hash + "', '00000000-0000-0000-0000-000000000001', now() - interval '1 day', " + seen + ", " + expires +
        ", now(), '[\"pwd\"]', '', '')");
  }

  // string_agg over no rows is NULL; coalesce turns that into an empty text. Sorting by the same
  // column makes the joined result predictable.
  std::string Left(const std::string& table, const std::string& column) {
    return db_.Scalar("SELECT coalesce(string_agg(" + column + ", ',' ORDER BY " + column + "), '') FROM " + table);
  }

  // Must stay above repo_, whose initialiser takes the pool from it.
  TestDatabase db_;
  JanitorRepository repo_{db_.Pool()};
};

TEST_F(JanitorRepositoryTest, RemovesWhatNoRequestCanUseAndKeepsWhatReuseDetectionNeeds) {
  RefreshToken("r1-expired", "now() - interval '1 minute'", false);
  // Being spent does not save an expired token: this row counts towards the two removed.
  RefreshToken("r2-expired-spent", "now() - interval '1 minute'", true);
  RefreshToken("r3-live", "now() + interval '1 hour'", false);
  RefreshToken("r4-spent-live", "now() + interval '1 hour'", true);  // its reuse still ends the family
  Code("c1-expired-unused", "now() - interval '1 minute'", false);
  Code("c2-used-in-retention", "now() - interval '1 minute'", true);  // a replay still ends the family
  // Consumed just now but expired two hours ago, and still removed under a one-hour retention, so
  // the retention is counted from the expiry and not from the use.
  Code("c3-used-past-retention", "now() - interval '2 hours'", true);
  Code("c4-live", "now() + interval '5 minutes'", false);
  SigninSession("s1-past-its-end", "now() - interval '1 second'", "now()");
  SigninSession("s2-idle", "now() + interval '1 day'", "now() - interval '2 hours'");
  SigninSession("s3-live", "now() + interval '1 day'", "now() - interval '30 minutes'");

  // Both durations are one hour. The used code one minute past expiry is inside it and the one at
  // two hours outside; likewise a session idle for two hours goes and one seen 30 minutes ago
  // stays.
  auto removed = repo_.RemoveExpired(1000, 1h, 1h);
  ASSERT_TRUE(removed.has_value()) << ErrorText(removed.error());
  // The outer result says whether the pass failed, the inner one whether it ran at all; the counts
  // exist only when both hold.
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ((*removed)->refresh_tokens, 2);
  EXPECT_EQ((*removed)->authorization_codes, 2);
  EXPECT_EQ((*removed)->signin_sessions, 2);
  EXPECT_EQ(Left("refresh_tokens", "token_hash"), "r3-live,r4-spent-live");
  EXPECT_EQ(Left("signin_sessions", "token_hash"), "s3-live");
  EXPECT_EQ(Left("authorization_codes", "code_hash"), "c2-used-in-retention,c4-live");
}

TEST_F(JanitorRepositoryTest, RemovesTheSignInRecordsOfFamiliesThatHaveNothingLeft) {
  Code("c-live", "now() + interval '5 minutes'", false);
  RefreshToken("r-live", "now() + interval '1 hour'", false);
  RefreshToken("r-expired", "now() - interval '1 minute'", false);
  // One record per family: one with a code, one with a refresh token, one
  // whose last refresh token goes in this pass, one with nothing at all.
  db_.Exec(
      "INSERT INTO openid_grants (grant_id, auth_time, nonce, created_at) "
      "SELECT grant_id, now(), 'code', now() FROM authorization_codes WHERE code_hash = 'c-live' UNION ALL "
      "SELECT grant_id, now(), 'refresh', now() FROM refresh_tokens WHERE token_hash = 'r-live' UNION ALL "
      "SELECT grant_id, now(), 'expiring', now() FROM refresh_tokens WHERE token_hash = 'r-expired' UNION ALL "
      "SELECT gen_random_uuid(), now(), 'gone', now()");

  auto removed = repo_.RemoveExpired(1000, 1h);
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  // The two are "expiring" and "gone". The first counts only if the removal of its refresh token
  // is already visible when the sign-in records are examined, so that order matters within a pass.
  EXPECT_EQ((*removed)->openid_grants, 2);
  EXPECT_EQ(Left("openid_grants", "nonce"), "code,refresh");
}

TEST_F(JanitorRepositoryTest, RemovesABatchAtATime) {
  // Even numbers are spent and odd ones are not, so both kinds share the batches.
  for (int i = 0; i < 5; ++i) RefreshToken("r" + std::to_string(i), "now() - interval '1 second'", i % 2 == 0);
  std::vector<std::int64_t> batches;
  for (int pass = 0; pass < 4; ++pass) {
    auto removed = repo_.RemoveExpired(2, 0s);
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    batches.push_back((*removed)->refresh_tokens);
  }
  // Five rows with a limit of two give 2, 2 and 1; the fourth pass finds nothing and reports zero,
  // which is still a pass that ran.
  EXPECT_EQ(batches, (std::vector<std::int64_t>{2, 2, 1, 0}));
}

TEST_F(JanitorRepositoryTest, AnotherInstanceAtWorkMeansNothingIsDone) {
  RefreshToken("r-expired", "now() - interval '1 minute'", false);
  auto begun = db_.Pool()->Begin();
  ASSERT_TRUE(begun.has_value());
  // Held in an optional so that reset() can destroy the transaction midway through the test.
  // Ending it is what frees the lock, as a transaction-level advisory lock has no separate unlock.
  std::optional<db::Transaction> other(std::move(*begun));
  // The key has to equal the one the repository locks on, otherwise the pass below would not be
  // held off.
  ASSERT_EQ(other->ExecSimple("SELECT pg_advisory_xact_lock(7809649658419422586)"), nullptr);

  auto skipped = repo_.RemoveExpired(1000, 0s);
  // Finding the lock taken is a success without counts: no error, and no waiting, which would hang
  // here because this same thread holds the lock.
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->has_value());
  EXPECT_EQ(Left("refresh_tokens", "token_hash"), "r-expired");

  other.reset();  // that instance is done
  auto removed = repo_.RemoveExpired(1000, 0s);
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_EQ((*removed)->refresh_tokens, 1);
}

}  // namespace
}  // namespace latchkey::repositories
