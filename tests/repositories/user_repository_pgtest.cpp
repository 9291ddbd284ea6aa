#include "repositories/user_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "repositories/errors.h"
#include "support/stores.h"

namespace latchkey::repositories {
namespace {

using namespace std::chrono;

Time midnightUTC(int y, unsigned m, unsigned d) { return Time(sys_days(year(y) / month(m) / day(d))); }

models::User sampleUser(std::string email) {
  models::User u;
  u.Email = std::move(email);
  u.PasswordHash = "$2a$10$abcdefghijklmnopqrstuv1234567890ABCDEFGHIJKLMNOPQRSTU";
  u.FirstName = "Ada";
  u.SecondName = "Lovelace";
  // Midnight UTC reads back unchanged whether the column keeps a day or an instant.
  u.BirthDate = midnightUTC(1990, 5, 1);
  u.Sex = "FEMALE";
  return u;
}

void expectSameUser(const models::User& got, const models::User& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Email, want.Email);
  EXPECT_EQ(got.PasswordHash, want.PasswordHash);
  EXPECT_EQ(got.FirstName, want.FirstName);
  EXPECT_EQ(got.SecondName, want.SecondName);
  EXPECT_EQ(got.BirthDate, want.BirthDate);
  EXPECT_EQ(got.Sex, want.Sex);
  EXPECT_EQ(got.IsAdmin, want.IsAdmin);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, want.UpdatedAt);
}

class UserRepositoryTest : public ::testing::Test {
 protected:
  testing::TestDatabase db_;
  std::shared_ptr<UserRepository> repo_ = NewUserRepository(db_.Pool());
};

TEST_F(UserRepositoryTest, CreateUserFillsTheDatabaseColumnsAndKeepsTheRest) {
  models::User in = sampleUser("ada@example.com");
  // Whatever the caller puts here is ignored.
  in.ID = NewUUID();
  in.IsAdmin = true;
  in.CreatedAt = midnightUTC(2001, 1, 1);
  in.UpdatedAt = midnightUTC(2002, 1, 1);

  auto created = repo_->CreateUser(in);
  ASSERT_TRUE(created) << ErrorText(created.error());
  EXPECT_NE(created->ID, in.ID);
  EXPECT_NE(created->ID, NilUUID());
  EXPECT_FALSE(created->IsAdmin);
  EXPECT_EQ(created->CreatedAt, created->UpdatedAt);
  EXPECT_NE(created->CreatedAt, in.CreatedAt);
  EXPECT_EQ(created->Email, in.Email);
  EXPECT_EQ(created->PasswordHash, in.PasswordHash);
  EXPECT_EQ(created->FirstName, in.FirstName);
  EXPECT_EQ(created->SecondName, in.SecondName);
  EXPECT_EQ(created->BirthDate, in.BirthDate);
  EXPECT_EQ(created->Sex, in.Sex);

  // Both reads return the stored record, password hash included.
  auto by_id = repo_->GetUserByID(created->ID);
  ASSERT_TRUE(by_id) << ErrorText(by_id.error());
  expectSameUser(*by_id, *created);
  auto by_email = repo_->GetUserByEmail("ada@example.com");
  ASSERT_TRUE(by_email) << ErrorText(by_email.error());
  expectSameUser(*by_email, *created);
}

TEST_F(UserRepositoryTest, CreateUserWithoutBirthDateStoresNull) {
  models::User in = sampleUser("nobirth@example.com");
  in.BirthDate.reset();
  auto created = repo_->CreateUser(in);
  ASSERT_TRUE(created) << ErrorText(created.error());
  EXPECT_EQ(db_.Scalar("SELECT birth_date FROM users WHERE id = '" + ToString(created->ID) + "'"), "<null>");
  auto read = repo_->GetUserByID(created->ID);
  ASSERT_TRUE(read) << ErrorText(read.error());
  EXPECT_FALSE(read->BirthDate.has_value());
}

TEST_F(UserRepositoryTest, EmailsAreComparedWithoutCase) {
  auto first = repo_->CreateUser(sampleUser("Mixed@Example.com"));
  ASSERT_TRUE(first) << ErrorText(first.error());

  for (const char* email : {"Mixed@Example.com", "mixed@example.com", "MIXED@EXAMPLE.COM"}) {
    SCOPED_TRACE(email);
    EXPECT_TRUE(repo_->IsUserExistsByEmail(email));
    auto created = repo_->CreateUser(sampleUser(email));
    ASSERT_FALSE(created);
    EXPECT_TRUE(ErrorText(created.error()).starts_with("create user: ")) << ErrorText(created.error());
    EXPECT_TRUE(IsAlreadyExists(created.error()));
    auto found = repo_->GetUserByEmail(email);
    ASSERT_TRUE(found) << ErrorText(found.error());
    EXPECT_EQ(found->ID, first->ID);
    EXPECT_EQ(found->Email, "Mixed@Example.com");  // stored as given
  }
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM users"), "1");
  EXPECT_FALSE(repo_->IsUserExistsByEmail("nobody@example.com"));
  EXPECT_EQ(repo_->CountCaseDuplicates().value_or(-1), 0);
  // The operator's commands find the account in any case too.
  auto id = repo_->SetUserAdmin("MIXED@example.com", true);
  ASSERT_TRUE(id) << ErrorText(id.error());
  EXPECT_EQ(*id, first->ID);
}

TEST_F(UserRepositoryTest, ConcurrentRegistrationsOfOneAddressInTwoCasesMakeOneAccount) {
  std::vector<Result<models::User>> results(8, Fail(NewError("not run")));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = repo_->CreateUser(sampleUser(i % 2 ? "race@example.com" : "RACE@example.com")); });
  }
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& r : results) {
    if (r)
      ++created;
    else
      EXPECT_TRUE(IsAlreadyExists(r.error())) << ErrorText(r.error());
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM users"), "1");
}

// A database from before the rule may hold accounts that differ only in
// case: each keeps signing in by its exact address, a third spelling finds
// neither, and the count says how many addresses are shared.
TEST_F(UserRepositoryTest, PairsFromBeforeKeepWorkingByTheirExactAddress) {
  db_.Exec(
      "INSERT INTO users (email, password_hash, first_name, second_name, sex) VALUES "
      "('Pair@example.com', 'h1', 'A', 'A', 'MALE'), ('pair@example.com', 'h2', 'B', 'B', 'MALE'), "
      "('other@example.com', 'h3', 'C', 'C', 'MALE'), ('OTHER@example.com', 'h4', 'D', 'D', 'MALE'), "
      "('OTHER@EXAMPLE.COM', 'h5', 'E', 'E', 'MALE')");
  EXPECT_EQ(repo_->CountCaseDuplicates().value_or(-1), 2);
  struct Case {
    const char* email;
    const char* want_hash;  // nullptr: not found
  } cases[] = {{"Pair@example.com", "h1"},
               {"pair@example.com", "h2"},
               {"PAIR@example.com", nullptr},
               {"OTHER@example.com", "h4"},
               {"Other@Example.com", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    auto found = repo_->GetUserByEmail(c.email);
    if (c.want_hash == nullptr) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(Is(found.error(), ErrNotFound));
      EXPECT_FALSE(repo_->SetUserPassword(c.email, "x"));
    } else {
      ASSERT_TRUE(found) << ErrorText(found.error());
      EXPECT_EQ(found->PasswordHash, c.want_hash);
    }
  }
}

TEST_F(UserRepositoryTest, UpdateUserWritesTheEditableFieldsOnly) {
  auto created = repo_->CreateUser(sampleUser("edit@example.com"));
  ASSERT_TRUE(created) << ErrorText(created.error());
  // Administrators are marked outside the system; an update must keep the mark.
  db_.Exec("UPDATE users SET is_admin = true WHERE id = '" + ToString(created->ID) + "'");

  models::User change = *created;
  change.Email = "other@example.com";
  change.IsAdmin = false;
  change.FirstName = "Grace";
  change.SecondName = "Hopper";
  change.BirthDate.reset();
  change.Sex = "MALE";
  change.PasswordHash = "$2a$10$zyxwvutsrqponmlkjihgfedcba0987654321ZYXWVUTSRQPONMLKJ";
  change.UpdatedAt = midnightUTC(2001, 1, 1);

  auto updated = repo_->UpdateUser(change);
  ASSERT_TRUE(updated) << ErrorText(updated.error());
  EXPECT_GT(updated->UpdatedAt, created->UpdatedAt);
  EXPECT_EQ(updated->FirstName, "Grace");
  EXPECT_FALSE(updated->BirthDate.has_value());

  auto read = repo_->GetUserByID(created->ID);
  ASSERT_TRUE(read) << ErrorText(read.error());
  EXPECT_EQ(read->Email, "edit@example.com");
  EXPECT_TRUE(read->IsAdmin);
  EXPECT_EQ(read->FirstName, "Grace");
  EXPECT_EQ(read->SecondName, "Hopper");
  EXPECT_FALSE(read->BirthDate.has_value());
  EXPECT_EQ(read->Sex, "MALE");
  EXPECT_EQ(read->PasswordHash, change.PasswordHash);
  EXPECT_EQ(read->CreatedAt, created->CreatedAt);
  EXPECT_EQ(read->UpdatedAt, updated->UpdatedAt);
  EXPECT_FALSE(repo_->IsUserExistsByEmail("other@example.com"));
}

TEST_F(UserRepositoryTest, UpdateUserOfAnUnknownIDFailsWithNoRows) {
  models::User ghost = sampleUser("ghost@example.com");
  ghost.ID = NewUUID();
  auto updated = repo_->UpdateUser(ghost);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(Is(updated.error(), repositories::ErrNotFound));
  EXPECT_EQ(ErrorText(updated.error()), "update user: " + ErrorText(repositories::ErrNotFound));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM users"), "0");
}

TEST_F(UserRepositoryTest, DeleteUserRemovesTheAccountAndIgnoresUnknownIDs) {
  auto created = repo_->CreateUser(sampleUser("gone@example.com"));
  ASSERT_TRUE(created) << ErrorText(created.error());
  auto kept = repo_->CreateUser(sampleUser("kept@example.com"));
  ASSERT_TRUE(kept) << ErrorText(kept.error());

  EXPECT_EQ(repo_->DeleteUser(created->ID), nullptr);
  EXPECT_EQ(repo_->DeleteUser(created->ID), nullptr);
  EXPECT_EQ(repo_->DeleteUser(NewUUID()), nullptr);

  auto by_id = repo_->GetUserByID(created->ID);
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error(), repositories::ErrNotFound);
  auto by_email = repo_->GetUserByEmail("gone@example.com");
  ASSERT_FALSE(by_email);
  EXPECT_EQ(by_email.error(), repositories::ErrNotFound);
  EXPECT_FALSE(repo_->IsUserExistsByEmail("gone@example.com"));
  EXPECT_TRUE(repo_->GetUserByID(kept->ID));
}

TEST(UserRepositoryUnreachable, IsUserExistsByEmailAnswersFalse) {
  // Nothing listens on port 1; every statement fails to connect.
  auto pool = db::PgPool::Create("postgres://postgres@127.0.0.1:1/postgres?connect_timeout=2");
  ASSERT_TRUE(pool) << ErrorText(pool.error());
  auto repo = NewUserRepository(*pool);
  EXPECT_FALSE(repo->IsUserExistsByEmail("ada@example.com"));
  // The other operations report the failure instead of hiding it.
  auto created = repo->CreateUser(sampleUser("ada@example.com"));
  ASSERT_FALSE(created);
  EXPECT_TRUE(ErrorText(created.error()).starts_with("create user: ")) << ErrorText(created.error());
  EXPECT_NE(repo->DeleteUser(NewUUID()), nullptr);
}

}  // namespace
}  // namespace latchkey::repositories
