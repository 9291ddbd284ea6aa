#include "models/api_error.h"
#include "services/service.h"

namespace latchkey::services {
namespace {

// Deletes the access-token entry of every member of the token set (members are
// token digests) and then the set itself, in one step: a token issued for the
// same user and client while the clean-up runs cannot slip between reading
// the set and deleting it.
constexpr const char* kRevokeTokenSetScript = R"lua(
local members = redis.call('SMEMBERS', KEYS[1])
for _, digest in ipairs(members) do
  redis.call('DEL', ARGV[1] .. digest)
end
redis.call('DEL', KEYS[1])
return #members
)lua";

constexpr const char* kAccessTokenPrefix = "access_token:";

}  // namespace

Result<models::StoreList<models::UserConsent>> Service::GetUserConsents(const UUID& userID) {
  return oauth_->GetUserConsents(userID);
}

Error Service::RevokeConsent(const UUID& userID, const std::string& clientID) {
  auto client = oauth_->GetOAuthClientByClientID(clientID);
  if (!client) return models::ErrNotFound;

  if (Error err = oauth_->RevokeConsent(userID, client->ID, userID)) return err;

  // The database part stands even when Redis fails; the failure is reported
  // so that the caller repeats the request and no access token of the
  // revoked client outlives the revocation unnoticed.
  auto cleaned = revokeTokenSet(TokenSetKey(userID, client->ID));
  if (!cleaned) return models::ErrInternal;
  return Ok();
}

Result<db::RedisReply> Service::revokeTokenSet(const std::string& setKey) {
  return redis_->Eval(kRevokeTokenSetScript, {setKey}, {kAccessTokenPrefix});
}

}  // namespace latchkey::services
