// The domain records that the repositories read and write and the Service
// passes around, with their JSON forms. Raw JSON fields hold JSON text exactly
// as written and read back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "util/time.h"
#include "util/uuid.h"

namespace latchkey::models {

// A list that distinguishes "absent" (nullopt, JSON null) from empty ([]).
using ScopeList = std::optional<std::vector<std::string>>;

struct User {
  UUID ID{};
  std::string Email;
  std::string PasswordHash;  // never serialized
  std::string FirstName;
  std::string SecondName;
  std::optional<Time> BirthDate;
  std::string Sex;
  bool IsAdmin = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  // When the address was last shown to be the user's (a verification link
  // used); absent until then. Shown as email_verified.
  std::optional<Time> EmailVerifiedAt;
  // Whether the account has a second factor: read with the bearer check's
  // statement (and introspection's), false elsewhere; not part of the
  // account's JSON form.
  bool HasSecondFactor = false;
};

struct OAuthClient {
  UUID ID{};
  std::string ClientID;
  std::string ClientSecret;
  std::string Name;
  std::string RedirectURIs;  // raw JSON
  std::string GrantTypes;    // raw JSON
  std::string Scopes;        // raw JSON
  bool IsActive = false;
  bool Trusted = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string IDTokenSignedResponseAlg = "RS256";  // RS256, ES256 or EdDSA
  std::string PostLogoutRedirectURIs = "[]";       // raw JSON
  std::string BackchannelLogoutURI;                // empty: no back-channel logout
  // How the client authenticates: client_secret_basic, client_secret_post,
  // private_key_jwt or none; empty for a client registered without one,
  // which may send its secret either way (none without a secret).
  std::string TokenEndpointAuthMethod;
  std::string JWKS;                   // raw JSON: the public keys of private_key_jwt; empty without
  std::string Registration;           // raw JSON: what a self-registered client said of itself; empty otherwise
  std::string RegistrationTokenHash;  // digest of its registration access token; never serialized
};

// The method a client authenticates with: the registered one, or for a
// client without one what it did before methods were kept.
std::string EffectiveAuthMethod(const OAuthClient& c);

struct AuthorizationCodeRow {
  UUID ID{};
  std::string CodeHash;
  UUID UserID{};
  UUID ClientID{};
  std::string RedirectURI;
  std::string Scopes;  // raw JSON
  std::string CodeChallenge;
  std::string CodeChallengeMethod;
  Time ExpiresAt{};
  std::optional<Time> ConsumedAt;
  Time CreatedAt{};
  UUID GrantID{};  // the token family this code starts; chosen by the store
};

struct RefreshTokenRow {
  UUID ID{};
  std::string TokenHash;
  UUID UserID{};
  UUID ClientID{};
  std::string Scopes;  // raw JSON
  Time ExpiresAt{};
  Time CreatedAt{};
  UUID GrantID{};               // the token family (the code it descends from)
  std::optional<Time> SpentAt;  // set when rotated; the row stays until it expires
};

struct UserConsent {
  UUID ID{};
  UUID UserID{};    // never serialized
  UUID ClientID{};  // never serialized
  std::string ClientIdentifier;
  std::string ClientName;
  ScopeList Scopes;
  Time AuthorizedAt{};
  std::optional<Time> LastUsedAt;
  std::optional<Time> RevokedAt;
};

struct Permission {
  UUID ID{};
  std::string Code;
  std::string Description;
  Time CreatedAt{};
};

struct Position {
  UUID ID{};
  std::string Code;
  std::vector<Permission> Permissions;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct PositionLocalized {
  std::string Code;
  std::string Name;
  std::optional<std::string> Description;
  std::vector<Permission> Permissions;
};

// A list read from the store: nullopt when the query yielded no rows, which
// renders as JSON null.
template <typename T>
using StoreList = std::optional<std::vector<T>>;

// JSON forms, members in record order, omission rules as documented per field.
boost::json::value ToJSON(const User& u);
boost::json::value ToJSON(const OAuthClient& c);
boost::json::value ToJSON(const UserConsent& c);
boost::json::value ToJSON(const Permission& p);
boost::json::value ToJSON(const Position& p);
boost::json::value ToJSON(const PositionLocalized& p);
boost::json::value ToJSON(const StoreList<UserConsent>& l);
boost::json::value ToJSON(const StoreList<Permission>& l);
boost::json::value ToJSON(const StoreList<PositionLocalized>& l);
// A client as the administration shows it: never its secret or hash, only
// has_secret, whether one is stored.
boost::json::value AdminJSON(const OAuthClient& c);
boost::json::value AdminJSON(const StoreList<OAuthClient>& l);
// Built lists: [] when empty.
boost::json::value ToJSON(const std::vector<Permission>& l);
boost::json::value ToJSON(const std::vector<PositionLocalized>& l);

// Encodes a scope list as a JSON array of strings, JSON null when absent.
std::string EncodeScopes(const ScopeList& scopes);

}  // namespace latchkey::models
