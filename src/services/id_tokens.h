// ID tokens: the signed statement of who signed in to a client, when, and
// what the granted scopes let the client know about the user. Everything
// that needs a store or a key is read first (Prepare), so that once a code
// or refresh token is spent only the signature is left to make (Sign).
//
//   ASSIGN_OR_RETURN(IDTokens::Draft draft, tokens.Prepare(grant, user, client, scopes, true));
//   ... spend the code, issue the pair ...
//   ASSIGN_OR_RETURN(pair.IDToken, tokens.Sign(std::move(draft), pair.AccessToken));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "models/records.h"
#include "repositories/openid_repository.h"
#include "services/key_ring.h"
#include "util/error.h"
#include "util/time.h"

namespace latchkey::services {

// Whether scopes ask for OpenID Connect.
bool WantsOpenID(const models::ScopeList& scopes);

// "sub" and the claims of the granted scopes: with profile name, given_name,
// family_name and updated_at; with email email and email_verified (false:
// the service does not verify addresses).
boost::json::object UserClaims(const models::User& user, const models::ScopeList& scopes);

// The algorithm client's ID tokens (and logout tokens) are signed with: its
// own choice, RS256 for one the service does not know.
jose::Algorithm SigningAlgorithm(const models::OAuthClient& client);

// A token given back as an ID token (an id_token_hint) that is not one of
// this service: not signed by a key it publishes, of another issuer, or no
// ID token at all.
extern const Error ErrInvalidIDToken;

// What an ID token that came back as a hint says.
struct IDTokenHint {
  std::string Subject;
  std::vector<std::string> Audience;
  std::string SessionID;  // empty when the token names no sign-in session
};

class IDTokens {
 public:
  // issuer: ISSUER_URL exactly as configured; ttl: ID_TOKEN_TTL.
  IDTokens(std::string issuer, std::shared_ptr<KeyRing> keys, std::shared_ptr<repositories::OpenIDRepo> repo,
           std::chrono::nanoseconds ttl, std::function<Time()> clock = Now);

  const std::string& Issuer() const { return issuer_; }

  // Records the sign-in behind a new token family; amr says how the user
  // signed in (empty: a password), sid names the sign-in session it was
  // issued under (the ID tokens' sid), when there is one.
  [[nodiscard]] Error RecordGrant(const UUID& grant, Time authTime, const std::string& nonce,
                                  const std::vector<std::string>& amr = {}, std::optional<UUID> sid = std::nullopt);

  struct Draft {
    ActiveKey Key;
    boost::json::object Claims;  // all but at_hash
  };
  // The token of a family for client, signed with the client's algorithm;
  // withNonce for the first token of a family (the answer to the code),
  // never for a refresh.
  Result<Draft> Prepare(const UUID& grant, const models::User& user, const models::OAuthClient& client,
                        const models::ScopeList& scopes, bool withNonce);
  // The compact JWS, with at_hash bound to the access token issued with it.
  Result<std::string> Sign(Draft draft, const std::string& accessToken) const;

  // The token families issued under the sign-in session sid, and the end
  // of that session with the notices it causes (see OpenIDRepo).
  Result<std::vector<repositories::SessionFamilyRow>> Families(const UUID& sid) const {
    return repo_->FamiliesOfSigninSession(sid);
  }
  [[nodiscard]] Error EndSession(const UUID& sid, const UUID& userID,
                                 const std::vector<repositories::OutboxMessage>& notices) const {
    return repo_->EndSigninSession(sid, userID, notices);
  }

  // Reads an ID token this service issued, as a client hands it back: its
  // signature by a key of the key set and its issuer are checked, its expiry
  // is not (a hint may be old). ErrInvalidIDToken for any other token.
  Result<IDTokenHint> ReadHint(std::string_view token) const;

  // The logout token that tells clientID that subject's sign-in session sid
  // ended: typ logout+jwt, signed with alg, with iss, sub, aud, iat, exp (a
  // few minutes on), a fresh jti, sid and the back-channel logout event;
  // never a nonce.
  Result<std::string> SignLogoutToken(const std::string& clientID, jose::Algorithm alg, const std::string& subject,
                                      const std::string& sid) const;

 private:
  std::string issuer_;
  std::shared_ptr<KeyRing> keys_;
  std::shared_ptr<repositories::OpenIDRepo> repo_;
  std::chrono::nanoseconds ttl_;
  std::function<Time()> clock_;
};

}  // namespace latchkey::services
