// Administration of client applications: the values a client may hold, its
// registration with a secret shown once, changes, secret rotation and
// removal with everything that was issued to it.
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jose/key.h"
#include "models/api_error.h"
#include "repositories/errors.h"
#include "services/audit.h"
#include "services/client_assertions.h"
#include "services/helpers.h"
#include "services/service.h"
#include "util/text.h"
#include "util/web_address.h"

namespace latchkey::services {
namespace {

using models::StringList;

constexpr std::array<std::string_view, 4> kGrantTypes = {"authorization_code", "refresh_token", "client_credentials",
                                                         kDeviceCodeGrantType};
// What a client gets when its registration names no grant types.
const std::vector<std::string> kDefaultGrantTypes = {"authorization_code", "refresh_token"};
constexpr std::array<std::string_view, 4> kAuthMethods = {"client_secret_basic", "client_secret_post",
                                                          "private_key_jwt", "none"};
// Every scope some route or flow of the service asks for.
constexpr std::array<std::string_view, 10> kKnownScopes = {
    "profile:read", "profile:edit", "profile:delete", "profile:consent:read", "profile:consent:delete", "auth:register",
    "openid",       "profile",      "email",          "offline_access"};
constexpr std::size_t kMaxScopeLength = 128;
// The account families: scopes that act for a user, which no extra scope
// may pose as.
constexpr std::array<std::string_view, 3> kUserScopeFamilies = {"profile", "auth", "openid"};

// What a client gets when its registration names no scopes: the account
// scopes the configured client gets by default.
const std::vector<std::string> kDefaultScopes = {"profile:read", "profile:edit", "profile:consent:read",
                                                 "profile:consent:delete", "auth:register"};

constexpr std::size_t kMaxClientIDLength = 128;
// Random bytes of a generated client identifier and of a secret.
constexpr std::size_t kClientIDBytes = 16;
constexpr std::size_t kSecretBytes = 32;

Error badRequest(std::string message) { return models::WithMessage(models::ErrBadRequest, std::move(message)); }

// URL-unreserved characters only, so an identifier stands in a query, a
// path segment and HTTP Basic credentials without escaping.
bool validClientID(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientIDLength) return false;
  for (unsigned char ch : id) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '_' || ch == '~' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

Error checkAddress(std::string_view field, std::string_view uri) {
  const std::string problem = WebAddressProblem(uri);
  if (problem.empty()) return Ok();
  return badRequest(std::string(field) + ": " + Quoted(uri) + " " + problem);
}

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& allowed, std::string_view v) {
  for (std::string_view a : allowed) {
    if (a == v) return true;
  }
  return false;
}

// An extra scope, for a resource server of the administrator's: two or more
// segments joined by ":" ("billing:read", "reports.api:export"), each of
// lower-case letters, digits, ".", "_" and "-", the first none of the account
// families; at most 128 characters.
bool validExtraScope(std::string_view scope) {
  if (scope.empty() || scope.size() > kMaxScopeLength) return false;
  std::size_t segments = 0;
  std::string_view rest = scope;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string_view segment = rest.substr(0, colon);
    if (segment.empty()) return false;
    for (unsigned char ch : segment) {
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
      if (!ok) return false;
    }
    if (segments++ == 0 && oneOf(kUserScopeFamilies, segment)) return false;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return segments >= 2;
}

Error checkNoDuplicates(std::string_view field, const std::vector<std::string>& list) {
  std::set<std::string_view> seen;
  for (const auto& v : list) {
    if (!seen.insert(v).second) return badRequest(std::string(field) + ": " + Quoted(v) + " is listed twice");
  }
  return Ok();
}

Error checkAddresses(std::string_view field, const StringList& uris) {
  if (!uris) return Ok();
  for (const auto& uri : *uris) TRY_ERR(checkAddress(field, uri));
  return checkNoDuplicates(field, *uris);
}

// The OpenID choices that are given: the signing algorithm of the client's
// ID tokens (never "none"), the addresses it may be sent back to after
// signing out and its back-channel address ("" for none), both under the
// rules of redirect addresses.
Error checkOpenIDChoices(const std::optional<std::string>& alg, const StringList& postLogout,
                         const std::optional<std::string>& backchannel) {
  if (alg && !jose::ParseAlgorithm(*alg)) {
    return badRequest("id_token_signed_response_alg: " + Quoted(*alg) + " is not one of RS256, ES256, EdDSA");
  }
  TRY_ERR(checkAddresses("post_logout_redirect_uris", postLogout));
  if (backchannel && !backchannel->empty()) TRY_ERR(checkAddress("backchannel_logout_uri", *backchannel));
  return Ok();
}

// Checks the lists that are given; absent ones are not looked at.
Error checkLists(const StringList& redirects, const StringList& grants, const StringList& scopes) {
  TRY_ERR(checkAddresses("redirect_uris", redirects));
  if (grants) {
    for (const auto& g : *grants) {
      if (!oneOf(kGrantTypes, g)) {
        return badRequest("grant_types: " + Quoted(g) +
                          " is not one of authorization_code, refresh_token, client_credentials, " +
                          std::string(kDeviceCodeGrantType));
      }
    }
    TRY_ERR(checkNoDuplicates("grant_types", *grants));
  }
  if (scopes) {
    for (const auto& s : *scopes) {
      if (!oneOf(kKnownScopes, s) && !validExtraScope(s)) {
        return badRequest("scopes: " + Quoted(s) + " is not a scope of this service");
      }
    }
    TRY_ERR(checkNoDuplicates("scopes", *scopes));
  }
  return Ok();
}

Error checkJWKS(const std::optional<std::string>& jwks) {
  if (!jwks) return Ok();
  const std::string problem = JWKSProblem(*jwks);
  if (problem.empty()) return Ok();
  return badRequest("jwks " + problem);
}

// Whether a client may use method, with or without a stored secret and a
// registered key set.
Error checkAuthMethod(std::string_view method, bool hasSecret, bool hasJWKS, bool canVerifyAssertions) {
  if (!oneOf(kAuthMethods, method)) {
    return badRequest("token_endpoint_auth_method: " + Quoted(method) +
                      " is not one of client_secret_basic, client_secret_post, private_key_jwt, none");
  }
  if (method.starts_with("client_secret_") && !hasSecret) {
    return badRequest("token_endpoint_auth_method: " + Quoted(method) + " needs a client secret");
  }
  if (method == "none" && hasSecret) {
    return badRequest(R"(token_endpoint_auth_method: "none" is only for public clients)");
  }
  if (method == "private_key_jwt" && !hasJWKS) return badRequest("jwks is required with private_key_jwt");
  if (method == "private_key_jwt" && !canVerifyAssertions) {
    return badRequest(R"(token_endpoint_auth_method: "private_key_jwt" needs the ISSUER_URL setting)");
  }
  return Ok();
}

// The client credentials grant is for clients that prove who they are.
Error checkGrantsFitMethod(const models::OAuthClient& client) {
  const auto grants = DecodeStringList(client.GrantTypes);
  const bool machine = grants && std::find(grants->begin(), grants->end(), "client_credentials") != grants->end();
  if (machine && models::EffectiveAuthMethod(client) == "none") {
    return badRequest(R"(grant_types: "client_credentials" needs a client that authenticates, not a public one)");
  }
  return Ok();
}

// A fresh secret and its stored form.
Result<std::pair<std::string, std::string>> newSecret() {
  auto secret = newOpaqueToken(kSecretBytes);
  if (!secret) return Fail(models::Internal(secret.error()));
  auto hashed = HashClientSecret(*secret);
  if (!hashed) return Fail(models::Internal(hashed.error()));
  return std::pair{std::move(*secret), std::move(*hashed)};
}

}  // namespace

bool IsAccountScope(std::string_view scope) { return oneOf(kKnownScopes, scope); }

Result<models::StoreList<models::OAuthClient>> Service::ListClients() {
  auto list = oauth_->ListClients();
  if (!list) return Fail(models::Internal(list.error()));
  return list;
}

Result<models::OAuthClient> Service::GetClient(const std::string& clientID) {
  auto client = oauth_->GetAnyClientByClientID(clientID);
  if (!client) {
    if (Is(client.error(), repositories::ErrNotFound)) return Fail(models::ErrNotFound);
    return Fail(models::Internal(client.error()));
  }
  return client;
}

Result<CreatedClient> Service::CreateClient(std::string_view actor, const models::ClientCreateInput& input) {
  return createClient(actor, input);
}

Result<CreatedClient> Service::createClient(std::string_view actor, const models::ClientCreateInput& input,
                                            const std::string& registration, const std::string& registrationTokenHash) {
  if (input.ClientID && !validClientID(*input.ClientID)) {
    return Fail(
        badRequest("client_id must be 1 to 128 of the characters A-Z, a-z, 0-9, \".\", \"_\", \"~\" and "
                   "\"-\""));
  }
  if (input.Name.empty()) return Fail(badRequest("name is required"));
  TRY_ERR(checkLists(input.RedirectURIs, input.GrantTypes, input.Scopes));
  TRY_ERR(checkOpenIDChoices(input.IDTokenSignedResponseAlg, input.PostLogoutRedirectURIs, input.BackchannelLogoutURI));
  TRY_ERR(checkJWKS(input.JWKS));
  // A secret for the secret methods, and by default for a client that is
  // not public.
  const bool withSecret =
      input.TokenEndpointAuthMethod ? input.TokenEndpointAuthMethod->starts_with("client_secret_") : !input.Public;
  if (input.TokenEndpointAuthMethod) {
    if (input.Public && withSecret) {
      return Fail(badRequest("token_endpoint_auth_method: " + Quoted(*input.TokenEndpointAuthMethod) +
                             " needs a client secret, and a public client has none"));
    }
    TRY_ERR(checkAuthMethod(*input.TokenEndpointAuthMethod, withSecret, input.JWKS.has_value(), idTokens_ != nullptr));
  }

  models::OAuthClient record;
  if (input.ClientID) {
    record.ClientID = *input.ClientID;
  } else {
    auto generated = newOpaqueToken(kClientIDBytes);
    if (!generated) return Fail(models::Internal(generated.error()));
    record.ClientID = std::move(*generated);
  }
  CreatedClient created;
  if (withSecret) {
    ASSIGN_OR_RETURN(auto secret, newSecret());
    created.Secret = std::move(secret.first);
    record.ClientSecret = std::move(secret.second);
  }
  record.Name = input.Name;
  record.RedirectURIs = models::EncodeScopes(input.RedirectURIs.value_or(std::vector<std::string>{}));
  record.GrantTypes = models::EncodeScopes(input.GrantTypes.value_or(kDefaultGrantTypes));
  record.Scopes = models::EncodeScopes(input.Scopes.value_or(kDefaultScopes));
  record.Trusted = input.Trusted;
  if (input.IDTokenSignedResponseAlg) record.IDTokenSignedResponseAlg = *input.IDTokenSignedResponseAlg;
  if (input.PostLogoutRedirectURIs) record.PostLogoutRedirectURIs = models::EncodeScopes(input.PostLogoutRedirectURIs);
  record.BackchannelLogoutURI = input.BackchannelLogoutURI.value_or("");
  record.TokenEndpointAuthMethod = input.TokenEndpointAuthMethod.value_or("");
  record.JWKS = input.JWKS.value_or("");
  record.Registration = registration;
  record.RegistrationTokenHash = registrationTokenHash;
  TRY_ERR(checkGrantsFitMethod(record));

  auto stored = oauth_->CreateOAuthClient(record);
  if (!stored) {
    if (repositories::IsAlreadyExists(stored.error())) return Fail(models::ErrAlreadyExists);
    return Fail(models::Internal(stored.error()));
  }
  created.Client = std::move(*stored);
  Audit(actor, "create_client", {{"client_id", created.Client.ClientID}});
  return created;
}

Result<models::OAuthClient> Service::UpdateClient(std::string_view actor, const std::string& clientID,
                                                  const models::ClientUpdateInput& input) {
  if (input.Name && input.Name->empty()) return Fail(badRequest("name must not be empty"));
  TRY_ERR(checkLists(input.RedirectURIs, input.GrantTypes, input.Scopes));
  TRY_ERR(checkOpenIDChoices(input.IDTokenSignedResponseAlg, input.PostLogoutRedirectURIs, input.BackchannelLogoutURI));
  TRY_ERR(checkJWKS(input.JWKS));
  ASSIGN_OR_RETURN(models::OAuthClient client, GetClient(clientID));
  if (input.JWKS) client.JWKS = *input.JWKS;
  if (input.TokenEndpointAuthMethod) {
    TRY_ERR(checkAuthMethod(*input.TokenEndpointAuthMethod, !client.ClientSecret.empty(), !client.JWKS.empty(),
                            idTokens_ != nullptr));
    client.TokenEndpointAuthMethod = *input.TokenEndpointAuthMethod;
  }

  if (input.Name) client.Name = *input.Name;
  if (input.RedirectURIs) client.RedirectURIs = models::EncodeScopes(input.RedirectURIs);
  if (input.GrantTypes) client.GrantTypes = models::EncodeScopes(input.GrantTypes);
  if (input.Scopes) client.Scopes = models::EncodeScopes(input.Scopes);
  if (input.IDTokenSignedResponseAlg) client.IDTokenSignedResponseAlg = *input.IDTokenSignedResponseAlg;
  if (input.PostLogoutRedirectURIs) client.PostLogoutRedirectURIs = models::EncodeScopes(input.PostLogoutRedirectURIs);
  if (input.BackchannelLogoutURI) client.BackchannelLogoutURI = *input.BackchannelLogoutURI;
  if (input.Trusted) client.Trusted = *input.Trusted;
  if (input.IsActive) client.IsActive = *input.IsActive;
  if (input.Registration) client.Registration = *input.Registration;
  TRY_ERR(checkGrantsFitMethod(client));
  auto updated = oauth_->UpdateClient(client);
  if (!updated) {
    if (Is(updated.error(), repositories::ErrNotFound)) return Fail(models::ErrNotFound);
    return Fail(models::Internal(updated.error()));
  }
  const bool deactivated = input.IsActive && !*input.IsActive;
  if (deactivated) {
    // A stop, not a pause: what was issued to the client ends now, so a
    // later reactivation brings none of it back. Should this fail, the
    // client stays deactivated and repeating the change finishes the job.
    if (Error err = endClientTokens(*updated)) return Fail(models::Internal(err));
  }
  Audit(actor, deactivated ? "deactivate_client" : "update_client", {{"client_id", clientID}});
  return updated;
}

Error Service::DeleteClient(std::string_view actor, const std::string& clientID) {
  ASSIGN_OR_RETURN(models::OAuthClient client, GetClient(clientID));

  // Deactivated first: from here on nothing new is issued to it, and should
  // the Redis clean-up fail, the client stays refused until the call is
  // repeated.
  if (client.IsActive) {
    client.IsActive = false;
    auto updated = oauth_->UpdateClient(client);
    if (!updated && !Is(updated.error(), repositories::ErrNotFound)) return models::Internal(updated.error());
  }

  if (auto ended = endClientAccessTokens(client.ID); !ended) return models::Internal(ended.error());

  // Codes, refresh tokens and consents go with the row.
  if (Error err = oauth_->DeleteClient(clientID); err && !Is(err, repositories::ErrNotFound))
    return models::Internal(err);
  Audit(actor, "delete_client", {{"client_id", clientID}});
  return Ok();
}

Result<std::string> Service::RotateClientSecret(std::string_view actor, const std::string& clientID) {
  ASSIGN_OR_RETURN(auto secret, newSecret());
  if (Error err = oauth_->SetClientSecret(clientID, secret.second)) {
    if (Is(err, repositories::ErrNotFound)) return Fail(models::ErrNotFound);
    return Fail(models::Internal(err));
  }
  Audit(actor, "rotate_client_secret", {{"client_id", clientID}});
  return std::move(secret.first);
}

}  // namespace latchkey::services
