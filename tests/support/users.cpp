#include "support/users.h"

#include <gtest/gtest.h>

#include "services/helpers.h"

namespace latchkey::testing {

models::User CreateTestUser(repositories::UserRepo& users, const std::string& email, const std::string& password) {
  models::User u;
  u.Email = email;
  u.PasswordHash = "no password";
  u.FirstName = "Test";
  u.SecondName = "User";
  u.Sex = "FEMALE";
  if (!password.empty()) {
    auto hash = services::BcryptHash(password);
    if (!hash) {
      ADD_FAILURE() << "bcrypt: " << ErrorText(hash.error());
      return {};
    }
    u.PasswordHash = *hash;
  }
  auto created = users.CreateUser(u);
  if (!created) {
    ADD_FAILURE() << "create user: " << ErrorText(created.error());
    return {};
  }
  return *created;
}

UUID NewTestUser(repositories::UserRepo& users, const std::string& email) { return CreateTestUser(users, email).ID; }

}  // namespace latchkey::testing
