// The client credentials grant: a client obtains an access token for itself,
// acting for no user, and resource servers introspect it.
#include <algorithm>
#include <chrono>

#include <boost/json.hpp>

#include "models/api_error.h"
#include "services/access_entries.h"
#include "services/helpers.h"
#include "services/service.h"

namespace latchkey::services {
namespace {

bool hasGrantType(const models::OAuthClient& client, std::string_view grant) {
  const auto grants = DecodeStringList(client.GrantTypes);
  return grants && std::find(grants->begin(), grants->end(), grant) != grants->end();
}

// The scopes of the grant: those asked for, each one of the client's and
// none that acts for a user; all of the client's own that need no user when
// none are asked for.
Result<models::ScopeList> machineScopes(const models::OAuthClient& client, const std::string& scope) {
  const models::ScopeList registered = DecodeStringList(client.Scopes);
  const models::ScopeList requested = parseScopes(scope);
  if (!requested) {
    models::ScopeList own = std::vector<std::string>{};
    for (const auto& s : registered.value_or(std::vector<std::string>{})) {
      if (!IsAccountScope(s)) own->push_back(s);
    }
    if (own->empty()) own.reset();
    return own;
  }
  for (const auto& s : *requested) {
    if (IsAccountScope(s)) return Fail(ErrScopeNotAllowed);
  }
  if (!ScopesAllowed(client.Scopes, requested)) return Fail(ErrScopeNotAllowed);
  return requested;
}

}  // namespace

Result<TokenPair> Service::ClientCredentials(const ClientAuth& auth, const std::string& scope) {
  if (auth.ClientID.empty()) return Fail(ErrInvalidClient);
  ASSIGN_OR_RETURN(models::OAuthClient client, authenticateOrStoreFailure(auth));
  // A public client proves nothing by its identifier, so it cannot stand
  // for itself.
  if (!hasGrantType(client, "client_credentials") || models::EffectiveAuthMethod(client) == "none") {
    return Fail(ErrUnauthorizedClient);
  }
  ASSIGN_OR_RETURN(models::ScopeList scopes, machineScopes(client, scope));

  auto access = newOpaqueToken(32);
  if (!access) return Fail(models::Internal(access.error()));
  const Time issued = Now();
  const std::chrono::milliseconds ttl = EntryTTL(tokens_.AccessTTL);
  const Time expires = issued + std::chrono::duration_cast<Time::duration>(ttl);
  // The client's own tokens sit in the token set of the nil user at the
  // client, which its index lists, so deactivating or deleting the client
  // ends them like any other of its tokens.
  const std::string setKey = TokenSetKey(NilUUID(), client.ID);
  const std::string ms = std::to_string(ttl.count());
  std::vector<std::vector<std::string>> commands = {
      {"SET", AccessTokenKey(*access), EncodeAccessEntry(NilUUID(), scopes, client.ID, NilUUID(), issued, expires),
       "PX", ms},
      {"SADD", setKey, sha256Hex(*access)},
      {"PEXPIRE", setKey, ms}};
  for (auto& command : ClientIndexCommands(client.ID, setKey, ttl)) commands.push_back(std::move(command));
  auto written = redis_->Pipeline(commands);
  if (!written) return Fail(models::Internal(written.error()));
  if (written->front().type == db::RedisReply::Type::kError) {
    return Fail(models::Internal(NewError("store access token: " + written->front().str)));
  }
  tokensIssued_.With({"client_credentials"}).Inc();

  TokenPair pair;
  pair.AccessToken = std::move(*access);
  pair.TokenType = "Bearer";
  pair.ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>(tokens_.AccessTTL).count();
  pair.Scope = JoinScopes(scopes);
  return pair;
}

IntrospectResponse Service::introspectClientToken(const TokenInfo& info, const std::optional<std::string>& clientID) {
  // The client's row is read every time: a deactivated or deleted client's
  // tokens are no longer in force.
  if (!clientID) return IntrospectResponse{};
  auto seconds = [](std::optional<Time> t) {
    return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() : 0;
  };
  boost::json::object o;
  o["active"] = true;
  o["client_id"] = *clientID;
  if (info.Scopes) o["scope"] = JoinScopes(info.Scopes);
  o["exp"] = seconds(info.ExpiresAt);
  o["iat"] = seconds(info.IssuedAt);
  o["token_type"] = "Bearer";
  o["sub"] = *clientID;
  IntrospectResponse r;
  r.Active = true;
  r.ClientToken = std::move(o);
  return r;
}

}  // namespace latchkey::services
