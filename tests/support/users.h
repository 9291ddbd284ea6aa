// Users for store tests that need one to exist (a token, consent or position
// refers to it) but care nothing for its fields.
#pragma once

#include <string>

#include "repositories/user_repository.h"
#include "util/uuid.h"

namespace latchkey::testing {

// Creates a user with the given e-mail address and fixed other fields; on a
// failure the test fails and the nil UUID comes back.
UUID NewTestUser(repositories::UserRepo& users, const std::string& email);

}  // namespace latchkey::testing
