// Client authentication: the one method each client registered (a secret in
// HTTP Basic or in the form, a signed assertion, or none for a public client),
// and for clients registered before methods were kept, a secret either way.
#include <string>
#include <string_view>

#include "models/api_error.h"
#include "repositories/errors.h"
#include "services/client_assertions.h"
#include "services/helpers.h"
#include "services/service.h"
#include "util/form_encoding.h"

namespace latchkey::services {
namespace {

// Whether secret is the client's. A bcrypt check that succeeded is
// remembered, keyed by the row, the stored hash and the secret, so that the
// same secret against the same hash is not checked again while the record
// lasts; a failed check is never remembered and costs the full check each time.
bool clientSecretMatches(ClientAuthCache* cache, const models::OAuthClient& client, const std::string& secret) {
  const std::string& stored = client.ClientSecret;
  if (cache == nullptr || !cache->Enabled() || !stored.starts_with("$2") || secret.empty()) {
    return verifyClientSecret(stored, secret);
  }
  const ClientAuthCache::Key key = cache->KeyFor(client.ID, stored, secret);
  if (cache->Holds(key)) return true;
  if (!verifyClientSecret(stored, secret)) return false;
  cache->Remember(key);
  return true;
}

// Whether what was presented is what the client registered. A client
// without a registered method takes a secret in either form, and without a
// stored secret any secret or none, as before methods were kept; never an
// assertion.
bool methodFits(const models::OAuthClient& client, std::string_view presented) {
  const std::string& registered = client.TokenEndpointAuthMethod;
  if (registered.empty()) return presented != "private_key_jwt";
  if (registered != presented) return false;
  // A secret method needs a stored secret (an empty one would take any
  // secret), none needs its absence.
  if (registered == "client_secret_basic" || registered == "client_secret_post") return !client.ClientSecret.empty();
  if (registered == "none") return client.ClientSecret.empty();
  return true;
}

// Assertions are checked against the issuer and the token endpoint below it.
std::vector<std::string> assertionAudiences(const std::shared_ptr<IDTokens>& idTokens) {
  if (!idTokens) return {};
  std::string base = idTokens->Issuer();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {idTokens->Issuer(), base + "/oauth/token"};
}

}  // namespace

std::string_view PresentedAuthMethod(const ClientAuth& auth) {
  if (auth.FromBasic) return "client_secret_basic";
  if (!auth.Assertion.empty() || !auth.AssertionType.empty()) return "private_key_jwt";
  if (!auth.ClientSecret.empty()) return "client_secret_post";
  return "none";
}

std::string ClientAssertionKey(const UUID& client, std::string_view jti) {
  return "client_assertion:" + sha256Hex(ToString(client) + ":" + std::string(jti));
}

Result<models::OAuthClient> Service::authenticateOnce(const ClientAuth& auth, const std::string& clientID,
                                                      const std::string& secret, const ClientRead& read) {
  auto client = read ? read(clientID) : oauth_->GetOAuthClientByClientID(clientID);
  if (!client) {
    if (Is(client.error(), repositories::ErrNotFound)) return Fail(ErrInvalidClient);
    return Fail(client.error());
  }
  const std::string_view presented = PresentedAuthMethod(auth);
  if (!methodFits(*client, presented)) return Fail(ErrInvalidClient);
  if (presented == "private_key_jwt") {
    TRY_ERR(spendAssertion(*client, auth));
  } else if (!clientSecretMatches(clientAuth_.get(), *client, secret)) {
    return Fail(ErrInvalidClient);
  }
  return std::move(*client);
}

Error Service::spendAssertion(const models::OAuthClient& client, const ClientAuth& auth) {
  if (auth.AssertionType != kJWTBearerAssertionType) return ErrInvalidClient;
  const Time now = Now();
  ASSIGN_OR_RETURN(ClientAssertion assertion,
                   VerifyClientAssertion(client, auth.Assertion, assertionAudiences(idTokens_), now));
  // Kept as long as the assertion would pass, so a replay within its life
  // finds it; after that its exp refuses it anyway.
  const auto ttl = std::chrono::ceil<std::chrono::milliseconds>(assertion.Expiry - now);
  ASSIGN_OR_RETURN(db::RedisReply first, redis_->Do({"SET", ClientAssertionKey(client.ID, assertion.JTI), "1", "NX",
                                                     "PX", std::to_string(std::max<long long>(ttl.count(), 1))}));
  if (first.type == db::RedisReply::Type::kError) return NewError("record client assertion: " + first.str);
  if (first.type == db::RedisReply::Type::kNil) return ErrInvalidClient;
  return Ok();
}

// Basic credentials are form-encoded by standard clients before they are
// joined, so when the parts as sent do not authenticate and form-decoding
// changes one of them, the decoded parts get a second try. Clients that send
// the parts unencoded keep working unchanged.
Result<models::OAuthClient> Service::authenticate(const ClientAuth& auth, const ClientRead& read) {
  auto first = authenticateOnce(auth, auth.ClientID, auth.ClientSecret, read);
  if (first || !auth.FromBasic || first.error() != ErrInvalidClient) return first;
  std::string id = FormUnescape(auth.ClientID).value_or(auth.ClientID);
  std::string secret = FormUnescape(auth.ClientSecret).value_or(auth.ClientSecret);
  if (id == auth.ClientID && secret == auth.ClientSecret) return first;
  return authenticateOnce(auth, id, secret, read);
}

Result<models::OAuthClient> Service::authenticateOrStoreFailure(const ClientAuth& auth, const ClientRead& read) {
  auto client = authenticate(auth, read);
  if (!client && client.error() != ErrInvalidClient) return Fail(models::Internal(client.error()));
  return client;
}

Result<models::OAuthClient> Service::AuthenticateClient(const ClientAuth& auth) {
  auto client = authenticate(auth);
  if (!client) return Fail(ErrInvalidClient);
  return client;
}

}  // namespace latchkey::services
