// The account operations of the Service when the database refuses a step:
// each failure is made real by a trigger that raises on one table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/pg.h"
#include "db/redis.h"
#include "models/api_error.h"
#include "repositories/errors.h"
#include "repositories/oauth_repository.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "services/service.h"
#include "support/stores.h"

namespace latchkey {
namespace {

using testing::TestDatabase;

// Nothing here is meant to reach Redis; a client on a closed port makes sure
// no test depends on it.
std::shared_ptr<db::RedisClient> UnreachableRedis() {
  db::RedisOptions o;
  o.host = "127.0.0.1";
  o.port = 1;
  o.dial_timeout = std::chrono::milliseconds(200);
  return std::make_shared<db::RedisClient>(o);
}

class AccountsFailureTest : public ::testing::Test {
 protected:
  AccountsFailureTest() {
    auto pool = database_.Pool();
    users_ = repositories::NewUserRepository(pool);
    oauth_ = repositories::NewOAuthRepository(pool);
    svc_ = std::make_unique<services::Service>(users_, oauth_, repositories::NewPositionRepository(pool),
                                               UnreachableRedis(), services::TokenConfig{});
    database_.Exec(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");

    models::UserRegisterInput in;
    in.Email = "failing@example.test";
    in.Password = "a-password";
    in.FirstName = "Fay";
    in.SecondName = "Ling";
    in.Sex = "FEMALE";
    auto created = svc_->Register(in);
    EXPECT_TRUE(created) << ErrorText(created.error());
    user_ = created.value_or(models::User{});

    auto client = oauth_->CreateOAuthClient(models::OAuthClient{
        .ClientID = "failing-app", .Name = "Failing", .RedirectURIs = "[]", .GrantTypes = "[]", .Scopes = "[]"});
    EXPECT_TRUE(client) << ErrorText(client.error());
    models::RefreshTokenRow row;
    row.TokenHash = std::string(64, 'a');
    row.UserID = user_.ID;
    row.ClientID = client ? client->ID : NilUUID();
    row.Scopes = "null";
    row.CreatedAt = Now();
    row.ExpiresAt = row.CreatedAt + std::chrono::hours(1);
    auto token = oauth_->CreateRefreshToken(row);
    EXPECT_TRUE(token) << ErrorText(token.error());
  }

  void Refuse(const std::string& when, const std::string& table) {
    database_.Exec("CREATE TRIGGER refuse_" + table + " BEFORE " + when + " ON " + table +
                   " FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  std::string Count(const std::string& sql) { return database_.Scalar("SELECT count(*) FROM " + sql); }

  TestDatabase database_;
  std::shared_ptr<repositories::UserRepository> users_;
  std::shared_ptr<repositories::OAuthRepository> oauth_;
  std::unique_ptr<services::Service> svc_;
  models::User user_;
};

TEST_F(AccountsFailureTest, DeleteProfileStopsAtTheFirstFailure) {
  const std::string where_user = " WHERE user_id = '" + ToString(user_.ID) + "'";
  const std::string users_row = "users WHERE id = '" + ToString(user_.ID) + "'";

  Refuse("DELETE", "refresh_tokens");
  EXPECT_TRUE(models::IsInternal(svc_->DeleteProfile(user_.ID, "some-token")));
  EXPECT_EQ(Count("refresh_tokens" + where_user), "1");
  EXPECT_EQ(Count(users_row), "1");

  database_.Exec("DROP TRIGGER refuse_refresh_tokens ON refresh_tokens");
  Refuse("DELETE", "users");
  EXPECT_TRUE(models::IsInternal(svc_->DeleteProfile(user_.ID, "some-token")));
  EXPECT_EQ(Count("refresh_tokens" + where_user), "0");
  EXPECT_EQ(Count(users_row), "1");

  // The request can be repeated; the Redis step's failure is not reported.
  database_.Exec("DROP TRIGGER refuse_users ON users");
  EXPECT_EQ(svc_->DeleteProfile(user_.ID, "some-token"), nullptr);
  EXPECT_EQ(Count(users_row), "0");
  EXPECT_TRUE(Is(svc_->GetUserByID(user_.ID).error(), repositories::ErrNotFound));
}

TEST_F(AccountsFailureTest, StoreFailuresOfWritesAreWrapped) {
  Refuse("INSERT OR UPDATE", "users");

  models::UserRegisterInput in;
  in.Email = "second@example.test";
  in.Password = "a-password";
  in.FirstName = "Sam";
  in.SecondName = "Ode";
  in.Sex = "MALE";
  auto registered = svc_->Register(in);
  ASSERT_FALSE(registered);
  EXPECT_EQ(models::AsAPIErrorRecord(registered.error()), nullptr);
  EXPECT_TRUE(ErrorText(registered.error()).starts_with("create user: ")) << ErrorText(registered.error());

  models::UserUpdateInput update;
  update.FirstName = "Changed";
  auto updated = svc_->UpdateProfile(user_.ID, update);
  ASSERT_FALSE(updated);
  EXPECT_EQ(models::AsAPIErrorRecord(updated.error()), nullptr);
  EXPECT_TRUE(ErrorText(updated.error()).starts_with("update user: ")) << ErrorText(updated.error());
  EXPECT_EQ(database_.Scalar("SELECT first_name FROM users WHERE id = '" + ToString(user_.ID) + "'"), "Fay");
}

TEST_F(AccountsFailureTest, UpdateOfAMissingAccountIsNotFound) {
  auto updated = svc_->UpdateProfile(NewUUID(), models::UserUpdateInput{});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), models::ErrNotFound);
}

}  // namespace
}  // namespace latchkey
