// The code and refresh exchanges, revocation, and the issue and validation
// of token pairs.
#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/json.hpp>

#include "models/api_error.h"
#include "repositories/errors.h"
#include "services/access_entries.h"
#include "services/helpers.h"
#include "services/json_fields.h"
#include "services/service.h"
#include "util/time.h"

namespace latchkey::services {

namespace {

// The client read of an exchange whose first statement (read) also reads
// its credential and user: what read gives is kept in out, the client is
// handed on (ErrNotFound when no active client has the identifier).
template <class Credential, class Read>
ClientRead exchangeRead(std::optional<repositories::ExchangeRead<Credential>>& out, Read read) {
  return [&out, read](const std::string& clientID) -> Result<models::OAuthClient> {
    ASSIGN_OR_RETURN(out, read(clientID));
    if (!out->Client) return Fail(repositories::ErrNotFound);
    return *out->Client;
  };
}

}  // namespace

// When the consent was last used is for the user's overview only: it is
// written with the other uses of its moment, off the request's path.
void Service::touchConsent(const UUID& userID, const UUID& clientID) { consentTouches_->Note(userID, clientID); }

Result<std::optional<IDTokens::Draft>> Service::draftIDToken(const UUID& grant, const models::User& user,
                                                             const models::OAuthClient& client,
                                                             const models::ScopeList& scopes, bool withNonce) {
  if (!WantsOpenID(scopes)) return std::optional<IDTokens::Draft>();
  // An openid grant of a service that has lost its issuer since gets no ID
  // token it could not stand behind.
  if (!idTokens_) return Fail(ErrInvalidGrant);
  auto draft = idTokens_->Prepare(grant, user, client, scopes, withNonce);
  if (!draft) return Fail(models::Internal(draft.error()));
  return std::optional<IDTokens::Draft>(std::move(*draft));
}

Result<TokenPair> Service::ExchangeCode(const ClientAuth& auth, const std::string& code, const std::string& redirectURI,
                                        const std::string& codeVerifier) {
  if (auth.ClientID.empty() || code.empty() || redirectURI.empty() || codeVerifier.empty()) {
    return Fail(ErrInvalidRequest);
  }
  // The client, the code and its user come in one read.
  std::optional<repositories::ExchangeRead<models::AuthorizationCodeRow>> read;
  ASSIGN_OR_RETURN(models::OAuthClient client,
                   authenticateOrStoreFailure(auth, exchangeRead(read, [&](const std::string& clientID) {
                                                return oauth_->ReadCodeExchange(clientID, sha256Hex(code));
                                              })));
  if (!read->Row) return Fail(ErrInvalidGrant);
  const models::AuthorizationCodeRow* row = &*read->Row;
  if (row->ConsumedAt) {
    // Spent perhaps by this client's own exchange whose answer never came.
    ASSIGN_OR_RETURN(std::optional<TokenPair> settled, settleUndecided(code, client));
    if (settled) return std::move(*settled);
    spendRefusals_.With({"authorization_code"}).Inc();
    // A code presented twice has leaked: whatever was issued from it ends.
    endGrant(row->GrantID, row->UserID, row->ClientID, "authorization_code_replayed");
    return Fail(ErrInvalidGrant);
  }
  if (Now() > row->ExpiresAt) return Fail(ErrInvalidGrant);
  if (row->ClientID != client.ID) return Fail(ErrInvalidGrant);
  if (row->RedirectURI != redirectURI) return Fail(ErrInvalidGrant);
  if (!pkceVerifyS256(codeVerifier, row->CodeChallenge)) return Fail(ErrInvalidGrant);

  if (!read->User) return Fail(models::Internal(NewError("code exchange: the code's account is gone")));
  return issueForCode(client, *row, *read->User, code, "authorization_code");
}

Result<TokenPair> Service::issueForCode(const models::OAuthClient& client, const models::AuthorizationCodeRow& row,
                                        const models::User& user, const std::string& credential, const char* grant) {
  const models::ScopeList scopes = DecodeStringList(row.Scopes);
  ASSIGN_OR_RETURN(auto idToken, draftIDToken(row.GrantID, user, client, scopes, true));

  // Only the exchange whose transaction consumed the code gets a pair; one
  // that passed the checks above at the same time finds it spent, which is a
  // replay like any other.
  auto pair = issuePair(user, client.ID, scopes, row.GrantID, Replaces::kCode, row.ID, credential, std::move(idToken));
  if (!pair) {
    if (pair.error() == ErrInvalidGrant) {
      spendRefusals_.With({"authorization_code"}).Inc();
      endGrant(row.GrantID, row.UserID, row.ClientID, "authorization_code_replayed");
    }
    return pair;
  }
  tokensIssued_.With({grant}).Inc();
  touchConsent(row.UserID, client.ID);
  return pair;
}

Result<TokenPair> Service::ExchangeRefreshToken(const ClientAuth& auth, const std::string& rawToken) {
  if (auth.ClientID.empty() || rawToken.empty()) return Fail(ErrInvalidRequest);
  // The client, the token and its user come in one read.
  std::optional<repositories::ExchangeRead<models::RefreshTokenRow>> read;
  ASSIGN_OR_RETURN(models::OAuthClient client,
                   authenticateOrStoreFailure(auth, exchangeRead(read, [&](const std::string& clientID) {
                                                return oauth_->ReadRefreshExchange(clientID, sha256Hex(rawToken));
                                              })));
  if (!read->Row) return Fail(ErrInvalidGrant);
  const models::RefreshTokenRow* row = &*read->Row;
  if (row->SpentAt) {
    // Spent perhaps by this client's own rotation whose answer never came.
    ASSIGN_OR_RETURN(std::optional<TokenPair> settled, settleUndecided(rawToken, client));
    if (settled) return std::move(*settled);
  }
  if (Now() > row->ExpiresAt) return Fail(ErrInvalidGrant);
  if (row->SpentAt) {
    spendRefusals_.With({"refresh_token"}).Inc();
    refreshTokenReused(*row, *row->SpentAt);
    return Fail(ErrInvalidGrant);
  }
  if (row->ClientID != client.ID) return Fail(ErrInvalidGrant);
  models::ScopeList scopes = DecodeStringList(row->Scopes);
  if (!ScopesAllowed(client.Scopes, scopes)) return Fail(ErrInvalidGrant);

  const std::optional<models::User>& user = read->User;
  if (!user) return Fail(models::Internal(NewError("refresh: the token's account is gone")));
  // A fresh ID token for the same sign-in, without the nonce.
  ASSIGN_OR_RETURN(auto idToken, draftIDToken(row->GrantID, *user, client, scopes, false));

  // The transaction that spends the token decides which of two concurrent
  // refreshes wins; the other one is a reuse that has just happened.
  auto pair =
      issuePair(*user, client.ID, scopes, row->GrantID, Replaces::kRefreshToken, row->ID, rawToken, std::move(idToken));
  if (!pair) {
    if (pair.error() == ErrInvalidGrant) {
      spendRefusals_.With({"refresh_token"}).Inc();
      refreshTokenReused(*row, Now());
    }
    return pair;
  }
  tokensIssued_.With({"refresh_token"}).Inc();
  touchConsent(row->UserID, client.ID);
  return pair;
}

Error Service::RevokeToken(const ClientAuth& auth, const std::string& rawToken, const std::string& tokenTypeHint) {
  auto client = authenticateOrStoreFailure(auth);
  if (!client) return client.error();
  // The hint only orders the look-ups; a wrong hint still finds the token.
  const bool accessFirst = tokenTypeHint == "access_token";
  auto first = accessFirst ? revokeAccessToken(*client, rawToken) : revokeRefreshToken(*client, rawToken);
  if (!first) return first.error();
  if (*first) return Ok();
  auto second = accessFirst ? revokeRefreshToken(*client, rawToken) : revokeAccessToken(*client, rawToken);
  if (!second) return second.error();
  return Ok();
}

Result<bool> Service::revokeRefreshToken(const models::OAuthClient& client, const std::string& rawToken) {
  // Revoking a refresh token ends the grant it belongs to: the family's
  // other refresh tokens and every access token issued from it. A row
  // already gone means a concurrent exchange or revocation ended the token:
  // the outcome the caller asked for.
  auto found = oauth_->RevokeRefreshToken(sha256Hex(rawToken), client.ID);
  if (!found) return Fail(models::Internal(found.error()));
  if (!*found) return false;
  const repositories::FoundRefreshToken& row = **found;
  if (row.ClientID != client.ID) return true;
  if (Error err = ErrorOf(endFamilyAccessTokens(row.GrantID, row.UserID, row.ClientID)))
    return Fail(models::Internal(err));
  return true;
}

Result<bool> Service::revokeAccessToken(const models::OAuthClient& client, const std::string& rawToken) {
  if (rawToken.empty()) return false;
  std::string key = AccessTokenKey(rawToken);
  auto value = redis_->Get(key);
  if (!value) return Fail(models::Internal(value.error()));
  if (!*value) return false;
  std::optional<TokenInfo> info = DecodeAccessEntry(**value);
  if (!info) return false;
  if (info->ClientID != client.ID) return true;
  if (Error err = ErrorOf(redis_->Del({key}))) return Fail(models::Internal(err));
  // A digest left in its family's set is harmless: that set expires with
  // the token, and ending the family finds the entry gone.
  (void)redis_->Do({"SREM", TokenSetKey(info->UserID, info->ClientID), sha256Hex(rawToken)});
  return true;
}

Result<TokenPair> Service::issuePair(const models::User& user, const UUID& clientID, const models::ScopeList& scopes,
                                     const UUID& grantID, Replaces replaces, const UUID& replacedID,
                                     const std::string& credential, std::optional<IDTokens::Draft> idToken) {
  auto access = newOpaqueToken(32);
  if (!access) return Fail(models::Internal(access.error()));
  // Signed before anything is stored, so that a pair kept undecided holds
  // its ID token too.
  std::string signedIDToken;
  if (idToken) {
    auto signed_token = idTokens_->Sign(std::move(*idToken), *access);
    if (!signed_token) return Fail(models::Internal(signed_token.error()));
    signedIDToken = std::move(*signed_token);
  }
  auto refresh = newOpaqueToken(32);
  if (!refresh) return Fail(models::Internal(refresh.error()));

  std::string scopeJSON = models::EncodeScopes(scopes);
  Time issued = Now();

  // The entry, and its digest in the two sets that find it again: the
  // user's tokens at this client (for a withdrawn consent) and its family's
  // (for an ended grant); the user's set is listed in the client's index (for
  // a deactivated or deleted client). Each set lives as long as its newest
  // member, so that sets of tokens long expired do not stay behind. One
  // round trip; only the entry itself must be written.
  std::string accessKey = AccessTokenKey(*access);
  std::string setKey = TokenSetKey(user.ID, clientID);
  std::string grantKey = GrantTokenSetKey(grantID);
  std::string member = sha256Hex(*access);
  const std::string ttl = std::to_string(EntryTTL(tokens_.AccessTTL).count());
  std::vector<std::vector<std::string>> commands = {
      {"SET", accessKey, EncodeAccessEntry(user.ID, scopes, clientID, grantID), "PX", ttl},
      {"SADD", setKey, member},
      {"PEXPIRE", setKey, ttl},
      {"SADD", grantKey, member},
      {"PEXPIRE", grantKey, ttl}};
  for (auto& command : ClientIndexCommands(clientID, setKey, EntryTTL(tokens_.AccessTTL))) {
    commands.push_back(std::move(command));
  }
  // What an undecided earlier exchange of the credential kept, if any.
  commands.push_back({"GET", UndecidedExchangeKey(credential)});
  auto written = redis_->Pipeline(commands);
  if (!written) return Fail(models::Internal(written.error()));
  if (written->front().type == db::RedisReply::Type::kError) {
    return Fail(models::Internal(NewError("store access token: " + written->front().str)));
  }
  if (written->back().type == db::RedisReply::Type::kString) {
    // Settled before this exchange's transaction, whose locks the earlier
    // one may still hold: its pair if it committed, else this exchange.
    auto settled = settleKept(credential, written->back().str, clientID);
    if (!settled || *settled) {
      (void)redis_->Pipeline({{"DEL", accessKey}, {"SREM", setKey, member}, {"SREM", grantKey, member}});
      if (!settled) return Fail(settled.error());
      return std::move(**settled);
    }
  }

  models::RefreshTokenRow row;
  row.TokenHash = sha256Hex(*refresh);
  row.UserID = user.ID;
  row.ClientID = clientID;
  row.Scopes = scopeJSON;
  row.ExpiresAt = issued + std::chrono::duration_cast<Time::duration>(tokens_.RefreshTTL);
  row.CreatedAt = issued;
  row.GrantID = grantID;
  auto stored = replaces == Replaces::kCode ? oauth_->ExchangeAuthorizationCode(replacedID, row)
                                            : oauth_->RotateRefreshToken(replacedID, row);
  if (!stored || stored->Outcome == repositories::SpendResult::kAlreadySpent) {
    // The caller gets no pair, so the access token written above must not
    // stay usable either; what it was to replace is still unspent (or was
    // spent by someone else).
    (void)redis_->Pipeline({{"DEL", accessKey}, {"SREM", setKey, member}, {"SREM", grantKey, member}});
    return Fail(stored ? ErrInvalidGrant : models::Internal(stored.error()));
  }

  TokenPair pair;
  pair.AccessToken = std::move(*access);
  pair.RefreshToken = std::move(*refresh);
  pair.TokenType = "Bearer";
  pair.ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>(tokens_.AccessTTL).count();
  pair.Scope = JoinScopes(scopes);
  pair.IDToken = std::move(signedIDToken);
  pair.User = user;
  if (stored->Outcome == repositories::SpendResult::kUndecided) {
    // Perhaps spent, perhaps not: the access token stays, since the pair
    // may be in force, and the credential's next use settles it.
    keepUndecided(credential, stored->Pending, pair, clientID, grantID);
    return Fail(models::ErrUnavailable);
  }
  return pair;
}

Result<TokenInfo> Service::ValidateAccessToken(const std::string& token) {
  std::string_view trimmed = trimUnicodeSpace(token);
  if (trimmed.empty()) return Fail(models::ErrUnauthorized);
  auto value = redis_->Get(AccessTokenKey(std::string(trimmed)));
  if (!value) return Fail(models::ErrUnavailable);
  if (!*value) return Fail(models::ErrUnauthorized);
  std::optional<TokenInfo> info = DecodeAccessEntry(**value);
  if (!info) return Fail(models::ErrUnauthorized);
  return std::move(*info);
}

}  // namespace latchkey::services
