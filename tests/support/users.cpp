#include "support/users.h"

#include <gtest/gtest.h>

namespace latchkey::testing {

UUID NewTestUser(repositories::UserRepo& users, const std::string& email) {
  models::User u;
  u.Email = email;
  u.PasswordHash = "hash";
  u.FirstName = "Fi";
  u.SecondName = "Se";
  u.Sex = "FEMALE";
  auto created = users.CreateUser(u);
  EXPECT_TRUE(created) << ErrorText(created.error());
  return created ? created->ID : UUID{};
}

}  // namespace latchkey::testing
