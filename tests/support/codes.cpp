#include "support/codes.h"

#include <gtest/gtest.h>

#include "models/records.h"
#include "services/helpers.h"
#include "services/service.h"
#include "util/time.h"

namespace latchkey::testing {

std::string StoreTestCode(repositories::OAuthRepo& oauth, const UUID& user, const UUID& client,
                          const std::string& scopes_json, const std::string& challenge) {
  auto code = services::newOpaqueToken(32);
  EXPECT_TRUE(code.has_value());
  if (!code) return "";
  models::AuthorizationCodeRow row;
  row.CodeHash = services::sha256Hex(*code);
  row.UserID = user;
  row.ClientID = client;
  row.RedirectURI = "https://app.test/cb";
  row.Scopes = scopes_json;
  row.CodeChallenge = challenge;
  row.CodeChallengeMethod = "S256";
  row.CreatedAt = Now();
  row.ExpiresAt = row.CreatedAt + services::kAuthCodeTTL;
  EXPECT_TRUE(oauth.CreateAuthorizationCode(row).has_value());
  return *code;
}

}  // namespace latchkey::testing
