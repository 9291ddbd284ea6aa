#include "models/api_error.h"
#include "services/service.h"

namespace latchkey::services {
namespace {

// Deletes the access-token entry of every member of each token set in KEYS
// (members are token digests) and then the sets themselves, in one step: a
// token issued for the same user and client while the clean-up runs cannot
// slip between reading a set and deleting it. A key of KEYS that holds no
// set (a session listed in a client's index) is deleted as it is. Returns
// how many access-token entries it deleted.
constexpr const char* kRevokeTokenSetsScript = R"lua(
local ended = 0
for _, key in ipairs(KEYS) do
  if redis.call('TYPE', key).ok == 'set' then
    for _, digest in ipairs(redis.call('SMEMBERS', key)) do
      ended = ended + redis.call('DEL', ARGV[1] .. digest)
    end
  end
  redis.call('DEL', key)
end
return ended
)lua";

constexpr const char* kAccessTokenPrefix = "access_token:";

}  // namespace

Result<models::StoreList<models::UserConsent>> Service::GetUserConsents(const UUID& userID) {
  return oauth_->GetUserConsents(userID);
}

Error Service::RevokeConsent(const UUID& userID, const std::string& clientID) {
  // A deactivated client is listed among the consents, so it can be revoked
  // as well: its tokens stop working on reactivation too.
  auto client = oauth_->GetAnyClientByClientID(clientID);
  if (!client) return models::ErrNotFound;

  if (Error err = oauth_->RevokeConsent(userID, client->ID, userID)) return err;

  // The database part stands even when Redis fails; the failure is reported
  // so that the caller repeats the request and no access token of the
  // revoked client outlives the revocation unnoticed.
  auto cleaned = revokeTokenSets({TokenSetKey(userID, client->ID)});
  if (!cleaned) return models::Internal(cleaned.error());
  return Ok();
}

Result<long long> Service::EndUserAccessTokens(const UUID& userID, const std::vector<UUID>& clientIDs) {
  if (clientIDs.empty()) return 0;
  std::vector<std::string> sets;
  sets.reserve(clientIDs.size());
  for (const UUID& client : clientIDs) sets.push_back(TokenSetKey(userID, client));
  return revokeTokenSets(sets);
}

Result<long long> Service::revokeTokenSets(const std::vector<std::string>& setKeys) {
  ASSIGN_OR_RETURN(db::RedisReply ended, redis_->Eval(kRevokeTokenSetsScript, setKeys, {kAccessTokenPrefix}));
  return ended.integer;
}

Result<long long> Service::endClientAccessTokens(const UUID& clientID) {
  // The client's index names its token sets; it is walked a page at a time,
  // each page revoked in one step, so the work is bounded by the client's
  // own sets whatever else Redis holds.
  const std::string index = ClientIndexKey(clientID);
  long long ended = 0;
  std::string cursor = "0";
  do {
    ASSIGN_OR_RETURN(db::RedisReply page, redis_->Do({"SSCAN", index, cursor, "COUNT", "200"}));
    if (page.type != db::RedisReply::Type::kArray || page.elements.size() != 2) {
      return Fail(NewError("unexpected SSCAN reply"));
    }
    cursor = page.elements[0].str;
    std::vector<std::string> sets;
    for (const auto& member : page.elements[1].elements) sets.push_back(member.str);
    if (sets.empty()) continue;
    ASSIGN_OR_RETURN(long long n, revokeTokenSets(sets));
    ended += n;
  } while (cursor != "0");
  if (auto deleted = redis_->Do({"DEL", index}); !deleted) return Fail(deleted.error());
  return ended;
}

}  // namespace latchkey::services
