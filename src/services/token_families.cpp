// Token families: everything issued from one authorization code, ended
// together when the code is replayed or a rotated refresh token comes back.
#include <string>

#include <boost/json.hpp>

#include "services/helpers.h"
#include "services/service.h"
#include "util/log.h"

namespace latchkey::services {
namespace {

// Deletes, in one step, the access-token entries of a family: the members of
// its set (KEYS[2], token digests; ARGV[1] is the entry keys' prefix). They
// leave the user's set at the client (KEYS[1]) too, and the family's set
// goes. Returns how many entries it deleted.
constexpr const char* kEndFamilyAccessTokensScript = R"lua(
local ended = 0
for _, digest in ipairs(redis.call('SMEMBERS', KEYS[2])) do
  ended = ended + redis.call('DEL', ARGV[1] .. digest)
  redis.call('SREM', KEYS[1], digest)
end
redis.call('DEL', KEYS[2])
return ended
)lua";

boost::json::value countOrNull(bool known, long long count) {
  if (!known) return nullptr;
  return count;
}

}  // namespace

void Service::refreshTokenReused(const models::RefreshTokenRow& row, Time spentAt) {
  if (tokens_.RefreshReuseGrace.count() > 0 && Now() - spentAt < tokens_.RefreshReuseGrace) return;
  endGrant(row.GrantID, row.UserID, row.ClientID, "refresh_token_reused");
}

Result<long long> Service::endFamilyAccessTokens(const UUID& grantID, const UUID& userID, const UUID& clientID) {
  ASSIGN_OR_RETURN(db::RedisReply ended,
                   redis_->Eval(kEndFamilyAccessTokensScript,
                                {TokenSetKey(userID, clientID), GrantTokenSetKey(grantID)}, {"access_token:"}));
  return ended.integer;
}

void Service::endGrant(const UUID& grantID, const UUID& userID, const UUID& clientID, std::string_view reason) {
  auto refreshEnded = oauth_->EndGrant(grantID);
  auto accessEnded = endFamilyAccessTokens(grantID, userID, clientID);
  // A family is live as long as one of its refresh tokens is unspent, so the
  // one call that deleted those reports the end; later replays (and the
  // losers of a race, which may still meet each other's short-lived access
  // entries) find nothing left to report. A failed deletion is reported,
  // with the unknown count as null.
  if (refreshEnded && *refreshEnded == 0) return;

  auto client = oauth_->GetOAuthClientByID(clientID);
  boost::json::object line;
  line["event"] = "token_family_ended";
  line["reason"] = reason;
  line["client_id"] = client ? client->ClientID : ToString(clientID);
  line["user_id"] = ToString(userID);
  line["grant_id"] = ToString(grantID);
  line["refresh_tokens_ended"] = countOrNull(refreshEnded.has_value(), refreshEnded.value_or(0));
  line["access_tokens_ended"] = countOrNull(accessEnded.has_value(), accessEnded.value_or(0));
  LogLine(boost::json::serialize(line));
}

Error Service::endClientTokens(const models::OAuthClient& client) {
  ASSIGN_OR_RETURN(std::int64_t refreshEnded, oauth_->EndClientGrants(client.ID));
  ASSIGN_OR_RETURN(long long accessEnded, endClientAccessTokens(client.ID));
  boost::json::object line;
  line["event"] = "client_tokens_ended";
  line["reason"] = "client_deactivated";
  line["client_id"] = client.ClientID;
  line["refresh_tokens_ended"] = refreshEnded;
  line["access_tokens_ended"] = accessEnded;
  LogLine(boost::json::serialize(line));
  return Ok();
}

}  // namespace latchkey::services
