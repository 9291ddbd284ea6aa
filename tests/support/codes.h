// Authorization codes for store tests, stored the way an approval stores them.
#pragma once

#include <string>

#include "repositories/oauth_repository.h"
#include "util/uuid.h"

namespace latchkey::testing {

// Stores a fresh code of the user for the client, for the redirect address
// "https://app.test/cb" with the given S256 challenge and scopes (their stored
// JSON form), and returns the code. On a failure the test fails.
std::string StoreTestCode(repositories::OAuthRepo& oauth, const UUID& user, const UUID& client,
                          const std::string& scopes_json, const std::string& challenge);

}  // namespace latchkey::testing
