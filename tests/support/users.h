// Accounts for tests: one maker, whichever kind of test needs an account.
#pragma once

#include <string>

#include "models/records.h"
#include "repositories/user_repository.h"
#include "util/uuid.h"

namespace latchkey::testing {

// Creates an account with the given e-mail address and fixed other fields.
// With a password the account gets a bcrypt hash of it and can sign in;
// without one a placeholder that matches no password. On a failure the test
// fails and a record with the nil id comes back.
models::User CreateTestUser(repositories::UserRepo& users, const std::string& email, const std::string& password = "");

// The id of a fresh account, for store tests that need one to exist (a
// token, consent or position refers to it) but care nothing for its fields.
UUID NewTestUser(repositories::UserRepo& users, const std::string& email);

}  // namespace latchkey::testing
