// Clients that register themselves, and read, change and delete their own
// registration with the token they were given for it. Their metadata is held
// to the rules of the administration, they are never trusted, and they may
// ask only for the service's own scopes.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "models/api_error.h"
#include "models/inputs.h"
#include "repositories/errors.h"
#include "services/access_entries.h"
#include "services/audit.h"
#include "services/helpers.h"
#include "services/service.h"
#include "util/text.h"
#include "util/web_address.h"

namespace latchkey::services {
namespace {

namespace json = boost::json;

// Sizes both the initial token of CreateRegistrationToken and the access token of a single
// registration. In either case only the SHA-256 digest is passed on for keeping.
constexpr std::size_t kRegistrationTokenBytes = 32;
constexpr std::size_t kMaxContacts = 10;
constexpr std::size_t kMaxContactLength = 254;
// The refusals below spell out 10 and 2000 in their text, so a changed limit needs its message
// changed too.
constexpr std::size_t kMaxLinkLength = 2000;
// The actor handed to createClient, UpdateClient and DeleteClient, so that a client's own changes
// can be told from an administrator's.
constexpr std::string_view kSelfActor = "self_registration";

Error metadataError(std::string description) {
  return std::make_shared<RegistrationError>("invalid_client_metadata", std::move(description));
}

// The administration's refusals become registration errors: redirect
// addresses have an error code of their own.
Error fromAdministration(const Error& err) {
  // Only a refusal with code 400 speaks of the metadata. Everything else, such as an internal
  // error, goes back unchanged so that it is not blamed on the client.
  const auto* api = models::AsAPIErrorRecord(err);
  if (api == nullptr || api->Code() != 400) return err;
  const std::string& message = api->Message();
  // The code hangs on how the administration words its message: one that begins with
  // "redirect_uris" gives invalid_redirect_uri, while one that begins with
  // "post_logout_redirect_uris" gives invalid_client_metadata. Rewording those messages can change
  // what clients receive.
  const char* code = message.starts_with("redirect_uris") ? "invalid_redirect_uri" : "invalid_client_metadata";
  return std::make_shared<RegistrationError>(code, message);
}

// An absent member is no error: it gives an empty optional, and the caller picks the default or
// refuses.
Result<std::optional<std::string>> textMember(const json::object& o, std::string_view key) {
  auto v = models::GetString(o, key);
  if (!v) return Fail(metadataError(std::string(key) + " must be a string"));
  return std::move(*v);
}

Result<models::StringList> listMember(const json::object& o, std::string_view key) {
  auto v = models::GetStringList(o, key);
  if (!v) return Fail(metadataError(std::string(key) + " must be an array of strings"));
  // An absent list passes this loop as an empty one but is returned as absent, because
  // asClientInput gives defaults to a missing list and not to an empty one.
  for (const auto& s : v->value_or(std::vector<std::string>{})) {
    if (!IsStorableText(s)) return Fail(metadataError(std::string(key) + " holds a value no text can hold"));
  }
  return std::move(*v);
}

// An absent list holds nothing, so callers need not test for it first.
bool contains(const models::StringList& list, std::string_view v) {
  if (!list) return false;
  for (const auto& s : *list) {
    if (s == v) return true;
  }
  return false;
}

// What the client says of itself beyond what the service acts on: its
// links, shown on the consent page, and its contacts.
Result<json::object> describeItself(const json::object& o) {
  json::object out;
  for (const char* link : {"client_uri", "logo_uri", "policy_uri", "tos_uri"}) {
    ASSIGN_OR_RETURN(std::optional<std::string> v, textMember(o, link));
    if (!v) continue;
    const std::string problem = WebAddressProblem(*v);
    // WebAddressProblem answers with an empty string for an address it accepts. The length is
    // checked apart from that, and when both fail the message names the address problem.
    if (!problem.empty() || v->size() > kMaxLinkLength) {
      return Fail(metadataError(std::string(link) + ": " + Quoted(*v) + " " +
                                (problem.empty() ? "is longer than 2000 characters" : problem)));
    }
    out[link] = *v;
  }
  ASSIGN_OR_RETURN(models::StringList contacts, listMember(o, "contacts"));
  if (contacts) {
    if (contacts->size() > kMaxContacts) return Fail(metadataError("contacts may name at most 10 addresses"));
    json::array list;
    for (const auto& c : *contacts) {
      // A loose check that only sorts out obvious mistakes: "a@b" with its 3 bytes is the shortest
      // contact that passes, and 254 bytes is the longest.
      if (c.size() < 3 || c.size() > kMaxContactLength || c.find('@') == std::string::npos) {
        return Fail(metadataError("contacts: " + Quoted(c) + " is not an e-mail address"));
      }
      list.emplace_back(c);
    }
    // An empty array sent by the client is kept as an empty array; without the member, no contacts
    // entry is written at all.
    out["contacts"] = std::move(list);
  }
  return out;
}

// The registration request as the administration's input. Defaults are
// those of RFC 7591: the code grant, client_secret_basic; the scopes default
// to the OpenID ones.
Result<models::ClientCreateInput> asClientInput(const json::object& o) {
  // RegisterClient and UpdateRegistration both come through here, so a rule added here holds for
  // new and for changed registrations.
  models::ClientCreateInput in;
  ASSIGN_OR_RETURN(std::optional<std::string> name, textMember(o, "client_name"));
  if (!name || name->empty()) return Fail(metadataError("client_name is required"));
  if (name->size() > 200) return Fail(metadataError("client_name may have at most 200 characters"));
  in.Name = *name;
  ASSIGN_OR_RETURN(in.RedirectURIs, listMember(o, "redirect_uris"));
  ASSIGN_OR_RETURN(in.GrantTypes, listMember(o, "grant_types"));
  // The default is for an absent member only; an empty grant_types array stays empty and then
  // counts as having no code grant.
  if (!in.GrantTypes) in.GrantTypes = std::vector<std::string>{"authorization_code"};
  if (contains(in.GrantTypes, "client_credentials")) {
    return Fail(metadataError(
        R"(grant_types: "client_credentials" is for clients an administrator registers with scopes of their own)"));
  }
  const bool code = contains(in.GrantTypes, "authorization_code");
  ASSIGN_OR_RETURN(models::StringList responses, listMember(o, "response_types"));
  // The default follows the grants, so a client that names only grant_types passes the comparison
  // below. With ["refresh_token"] and no response_types the list is empty and agrees; the same
  // grants with ["code"] are refused.
  if (!responses) responses = code ? std::vector<std::string>{"code"} : std::vector<std::string>{};
  for (const auto& r : *responses) {
    if (r != "code") return Fail(metadataError("response_types: " + Quoted(r) + " is not code"));
  }
  if (code != contains(responses, "code")) {
    return Fail(metadataError("response_types must be [\"code\"] exactly when grant_types has authorization_code"));
  }
  // Redirect addresses are demanded for the code grant alone, and their absence has the error code
  // of its own that fromAdministration also uses.
  if (code && (!in.RedirectURIs || in.RedirectURIs->empty())) {
    return Fail(std::make_shared<RegistrationError>("invalid_redirect_uri",
                                                    "redirect_uris is required with authorization_code"));
  }

  ASSIGN_OR_RETURN(std::optional<std::string> scope, textMember(o, "scope"));
  // value_or fills in the default for an absent scope only. A scope that is present but names
  // nothing is refused on the next line instead of being widened to the default.
  in.Scopes = parseScopes(scope.value_or("openid profile email"));
  if (!in.Scopes) return Fail(metadataError("scope names no scope"));
  for (const auto& s : *in.Scopes) {
    if (!IsAccountScope(s)) return Fail(metadataError("scope: " + Quoted(s) + " is not a scope of this service"));
  }
  ASSIGN_OR_RETURN(std::optional<std::string> method, textMember(o, "token_endpoint_auth_method"));
  in.TokenEndpointAuthMethod = method.value_or("client_secret_basic");
  // A client is public exactly when it authenticates with "none"; the flag is derived here so that
  // the two cannot disagree.
  in.Public = *in.TokenEndpointAuthMethod == "none";
  // Refused whatever its value, even null, since contains looks only at presence. Ignoring it
  // would leave the client believing that its keys had been registered.
  if (o.contains("jwks_uri")) return Fail(metadataError("jwks_uri is not supported: register the keys as jwks"));
  if (const json::value* jwks = models::PresentMember(o, "jwks")) {
    if (!jwks->is_object()) return Fail(metadataError("jwks must be a JSON object"));
    // The key set travels on as JSON text; here it is only known to be an object.
    in.JWKS = json::serialize(*jwks);
  }
  ASSIGN_OR_RETURN(in.PostLogoutRedirectURIs, listMember(o, "post_logout_redirect_uris"));
  ASSIGN_OR_RETURN(in.IDTokenSignedResponseAlg, textMember(o, "id_token_signed_response_alg"));
  return in;
}

// Fractions of a second are cut off, so 1.9 s after the epoch gives 1.
std::int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Stored columns are JSON text. Empty or unreadable text becomes null instead of an exception, so
// one bad column does not spoil the whole answer.
json::value rawJSON(const std::string& text) {
  if (text.empty()) return nullptr;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return ec ? json::value(nullptr) : v;
}

}  // namespace

// Shared by an unknown client, a client without a registration token and a wrong token, so the
// answer does not reveal which client ids exist.
const Error ErrInvalidRegistrationToken = NewError("invalid_token");

// Gives the error code alone; the description is not part of this text.
std::string RegistrationError::Text() const { return code_; }

Result<std::string> Service::CreateRegistrationToken(std::string_view actor, std::optional<int> uses,
                                                     std::optional<std::chrono::nanoseconds> ttl) {
  if (uses && *uses < 1) return Fail(models::WithMessage(models::ErrBadRequest, "--uses must be at least 1"));
  auto token = newOpaqueToken(kRegistrationTokenBytes);
  if (!token) return Fail(models::Internal(token.error()));
  std::optional<Time> expires;
  // Without ttl the expiry stays empty, and it reaches the repository that way, as an absent uses
  // does.
  if (ttl) expires = Now() + std::chrono::duration_cast<Time::duration>(*ttl);
  if (Error err = oauth_->CreateRegistrationToken(sha256Hex(*token), uses, expires)) return Fail(models::Internal(err));
  // Written once the token is stored, so a failed attempt leaves no entry. The token itself is not
  // put in the entry.
  Audit(actor, "create_registration_token", {});
  return std::move(*token);
}

// A refused token and a failing repository are kept apart: the first is the caller's error, the
// second an internal one.
Error Service::SpendRegistrationToken(const std::string& token) {
  if (token.empty()) return ErrInvalidRegistrationToken;
  auto spent = oauth_->SpendRegistrationToken(sha256Hex(token));
  if (!spent) return models::Internal(spent.error());
  return *spent ? Ok() : ErrInvalidRegistrationToken;
}

std::string Service::registrationURI(const std::string& clientID) const {
  // Slashes at the end of the issuer are dropped so that the path does not begin with a double
  // one. Without an ID token issuer only the path is returned.
  std::string base = idTokens_ ? idTokens_->Issuer() : std::string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/oauth/register/" + clientID;
}

// The common answer to registering, reading and updating. It holds neither the client secret nor
// the access token; RegisterClient adds those itself.
json::object Service::registrationJSON(const models::OAuthClient& client) const {
  json::object o;
  o["client_id"] = client.ClientID;
  o["client_id_issued_at"] = unixSeconds(client.CreatedAt);
  // In RFC 7591 a zero here means that the secret does not expire.
  if (!client.ClientSecret.empty()) o["client_secret_expires_at"] = 0;
  o["registration_client_uri"] = registrationURI(client.ClientID);
  o["client_name"] = client.Name;
  o["redirect_uris"] = rawJSON(client.RedirectURIs);
  o["grant_types"] = rawJSON(client.GrantTypes);
  const auto grants = DecodeStringList(client.GrantTypes);
  // Derived from the grants instead of being stored; asClientInput admits only pairs that agree,
  // so nothing is lost.
  o["response_types"] = contains(grants, "authorization_code") ? json::array{"code"} : json::array{};
  o["scope"] = JoinScopes(DecodeStringList(client.Scopes));
  o["token_endpoint_auth_method"] = models::EffectiveAuthMethod(client);
  if (!client.JWKS.empty()) o["jwks"] = rawJSON(client.JWKS);
  o["post_logout_redirect_uris"] = rawJSON(client.PostLogoutRedirectURIs);
  o["id_token_signed_response_alg"] = client.IDTokenSignedResponseAlg;
  json::value self = rawJSON(client.Registration);
  if (self.is_object()) {
    // Copied last, so a member of the same name would replace one set above. describeItself writes
    // only the four links and contacts, none of which is set above; keep it so when adding
    // members.
    for (const auto& kv : self.as_object()) o[kv.key()] = kv.value();
  }
  return o;
}

Result<json::object> Service::RegisterClient(const json::object& metadata,
                                             const std::optional<std::string>& initialToken) {
  auto input = asClientInput(metadata);
  if (!input) return Fail(input.error());
  ASSIGN_OR_RETURN(json::object self, describeItself(metadata));
  // Spent only after the metadata has passed the checks above, so that a malformed request does
  // not cost a use. Without an initial token the registration simply goes on.
  if (initialToken) TRY_ERR(SpendRegistrationToken(*initialToken));
  auto token = newOpaqueToken(kRegistrationTokenBytes);
  if (!token) return Fail(models::Internal(token.error()));

  // An empty object still marks the client as one that registered itself.
  auto created = createClient(kSelfActor, *input, json::serialize(self), sha256Hex(*token));
  if (!created) return Fail(fromAdministration(created.error()));
  json::object o = registrationJSON(created->Client);
  // The secret and the access token leave in plain text in this answer only; the later answers of
  // ReadRegistration and UpdateRegistration carry neither.
  if (!created->Secret.empty()) o["client_secret"] = created->Secret;
  o["registration_access_token"] = *token;
  return o;
}

// The gate that reading, updating and deleting pass first; they act only on the client returned
// here.
Result<models::OAuthClient> Service::registeredClient(const std::string& clientID, const std::string& token) {
  auto client = oauth_->GetOAuthClientByClientID(clientID);
  if (!client) {
    if (Is(client.error(), repositories::ErrNotFound)) return Fail(ErrInvalidRegistrationToken);
    return Fail(models::Internal(client.error()));
  }
  // A client with no registration token, such as one not registered by itself, is out of reach
  // here whatever is presented. The digests are compared in constant time so that the duration
  // does not tell how much of them agrees.
  if (client->RegistrationTokenHash.empty() || !ConstantTimeEquals(client->RegistrationTokenHash, sha256Hex(token))) {
    return Fail(ErrInvalidRegistrationToken);
  }
  return client;
}

Result<json::object> Service::ReadRegistration(const std::string& clientID, const std::string& token) {
  ASSIGN_OR_RETURN(models::OAuthClient client, registeredClient(clientID, token));
  return registrationJSON(client);
}

Result<json::object> Service::UpdateRegistration(const std::string& clientID, const std::string& token,
                                                 const json::object& metadata) {
  ASSIGN_OR_RETURN(models::OAuthClient client, registeredClient(clientID, token));
  const json::value* named = metadata.if_contains("client_id");
  // The body has to name the same client as the request, so a body meant for another registration
  // cannot overwrite this one.
  if (named == nullptr || !named->is_string() || named->as_string() != clientID) {
    return Fail(metadataError("client_id must be the registered client's"));
  }
  // The request replaces the registration: what it leaves out takes its
  // default again.
  auto input = asClientInput(metadata);
  if (!input) return Fail(input.error());
  ASSIGN_OR_RETURN(json::object self, describeItself(metadata));
  models::ClientUpdateInput change;
  change.Name = input->Name;
  // An absent list is turned into an empty one, because a field left unset in the change keeps its
  // stored value, as JWKS does below. An update without redirect_uris therefore clears them, where
  // the grants allow that.
  change.RedirectURIs = input->RedirectURIs.value_or(std::vector<std::string>{});
  change.GrantTypes = input->GrantTypes;
  change.Scopes = input->Scopes;
  change.TokenEndpointAuthMethod = input->TokenEndpointAuthMethod;
  change.JWKS = input->JWKS;  // left out, the registered keys stay
  change.PostLogoutRedirectURIs = input->PostLogoutRedirectURIs.value_or(std::vector<std::string>{});
  change.IDTokenSignedResponseAlg = input->IDTokenSignedResponseAlg.value_or("RS256");
  // Set even when the client says nothing of itself: "{}" removes old links and contacts and still
  // marks the client as self-registered.
  change.Registration = json::serialize(self);
  auto updated = UpdateClient(kSelfActor, clientID, change);
  if (!updated) return Fail(fromAdministration(updated.error()));
  return registrationJSON(*updated);
}

Error Service::DeleteRegistration(const std::string& clientID, const std::string& token) {
  ASSIGN_OR_RETURN(models::OAuthClient client, registeredClient(clientID, token));
  // Reached only with a matching token. The errors of DeleteClient go back as they are, without
  // being turned into registration errors.
  return DeleteClient(kSelfActor, client.ClientID);
}

}  // namespace latchkey::services
