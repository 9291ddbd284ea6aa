/*
 * Builds the JSON forms of the domain records, each overload filling one object member by member.
 * Times pass through timeJSON and stored JSON text through rawJSON, which parses it so that it
 * nests as real JSON instead of a quoted string. Lists go through listJSON, which calls the
 * element type's own ToJSON. A client has two forms: ToJSON carries its secret, AdminJSON only
 * says whether there is one. Nothing here keeps state, so calls may come in any order.
 */
#include "models/records.h"

#include <boost/json.hpp>

namespace latchkey::models {
namespace json = boost::json;

namespace {

json::value timeJSON(Time t) { return json::value(FormatRFC3339(t)); }

// Raw JSON fields hold JSON text written by the service itself; text that is
// empty or does not parse renders as null rather than breaking the document.
json::value rawJSON(const std::string& text) {
  if (text.empty()) return nullptr;
  boost::system::error_code ec;
  // With an error_code, parse reports malformed text through ec instead of throwing, so a bad
  // field costs only its own member.
  json::value v = json::parse(text, ec);
  if (ec) return nullptr;
  return v;
}

// Keeps absent apart from empty: nullopt gives null, an empty list gives [].
json::value stringList(const ScopeList& list) {
  if (!list) return nullptr;
  json::array a;
  a.reserve(list->size());
  for (const auto& s : *list) a.emplace_back(s);
  return a;
}

template <typename T>
json::value listJSON(const std::vector<T>& l) {
  json::array a;
  a.reserve(l.size());
  for (const auto& e : l) a.push_back(ToJSON(e));
  return a;
}

// Adds the null case to listJSON: nullopt gives null, while a present but empty list still gives
// [].
template <typename T>
json::value storeListJSON(const StoreList<T>& l) {
  if (!l) return nullptr;
  return listJSON(*l);
}

}  // namespace

// Boost.JSON objects keep insertion order, so the order of these statements is the order of the
// output. A missing birth date drops its member, but an empty sex is still written as "".
json::value ToJSON(const User& u) {
  json::object o;
  o["id"] = ToString(u.ID);
  o["email"] = u.Email;
  o["email_verified"] = u.EmailVerifiedAt.has_value();
  o["first_name"] = u.FirstName;
  o["second_name"] = u.SecondName;
  if (u.BirthDate) o["birth_date"] = timeJSON(*u.BirthDate);
  o["sex"] = u.Sex;
  o["is_admin"] = u.IsAdmin;
  o["created_at"] = timeJSON(u.CreatedAt);
  o["updated_at"] = timeJSON(u.UpdatedAt);
  return o;
}

// A registered method wins even when no secret is stored. Without one the secret decides: an empty
// secret gives "none", any other "client_secret_basic".
std::string EffectiveAuthMethod(const OAuthClient& c) {
  if (!c.TokenEndpointAuthMethod.empty()) return c.TokenEndpointAuthMethod;
  return c.ClientSecret.empty() ? "none" : "client_secret_basic";
}

json::value ToJSON(const OAuthClient& c) {
  json::object o;
  o["id"] = ToString(c.ID);
  o["client_id"] = c.ClientID;
  o["client_secret"] = c.ClientSecret;
  o["name"] = c.Name;
  o["redirect_uris"] = rawJSON(c.RedirectURIs);
  o["grant_types"] = rawJSON(c.GrantTypes);
  // Empty scopes drop the member here, whereas AdminJSON writes them as null.
  if (!c.Scopes.empty()) o["scopes"] = rawJSON(c.Scopes);
  o["is_active"] = c.IsActive;
  o["trusted"] = c.Trusted;
  o["created_at"] = timeJSON(c.CreatedAt);
  o["updated_at"] = timeJSON(c.UpdatedAt);
  return o;
}

json::value AdminJSON(const OAuthClient& c) {
  json::object o;
  o["id"] = ToString(c.ID);
  o["client_id"] = c.ClientID;
  o["name"] = c.Name;
  o["redirect_uris"] = rawJSON(c.RedirectURIs);
  o["grant_types"] = rawJSON(c.GrantTypes);
  o["scopes"] = rawJSON(c.Scopes);
  o["id_token_signed_response_alg"] = c.IDTokenSignedResponseAlg;
  o["post_logout_redirect_uris"] = rawJSON(c.PostLogoutRedirectURIs);
  if (c.BackchannelLogoutURI.empty()) {
    o["backchannel_logout_uri"] = nullptr;
  } else {
    o["backchannel_logout_uri"] = c.BackchannelLogoutURI;
  }
  o["is_active"] = c.IsActive;
  o["trusted"] = c.Trusted;
  o["has_secret"] = !c.ClientSecret.empty();
  o["created_at"] = timeJSON(c.CreatedAt);
  o["updated_at"] = timeJSON(c.UpdatedAt);
  // Only clients that registered a method show it, so the form of every
  // other client stays as it was.
  if (!c.TokenEndpointAuthMethod.empty()) o["token_endpoint_auth_method"] = c.TokenEndpointAuthMethod;
  if (!c.JWKS.empty()) o["jwks"] = rawJSON(c.JWKS);
  // Appears only as true; the registration text itself is not shown.
  if (!c.Registration.empty()) o["registered_itself"] = true;
  return o;
}

// Can't use listJSON, which would call ToJSON on each client and so write out client_secret.
json::value AdminJSON(const StoreList<OAuthClient>& l) {
  if (!l) return nullptr;
  json::array a;
  a.reserve(l->size());
  for (const auto& c : *l) a.push_back(AdminJSON(c));
  return a;
}

json::value ToJSON(const UserConsent& c) {
  json::object o;
  o["id"] = ToString(c.ID);
  // The client's text identifier, not the record's ClientID, which is a UUID.
  o["client_id"] = c.ClientIdentifier;
  o["client_name"] = c.ClientName;
  o["scopes"] = stringList(c.Scopes);
  o["authorized_at"] = timeJSON(c.AuthorizedAt);
  if (c.LastUsedAt) o["last_used_at"] = timeJSON(*c.LastUsedAt);
  if (c.RevokedAt) o["revoked_at"] = timeJSON(*c.RevokedAt);
  return o;
}

json::value ToJSON(const Permission& p) {
  json::object o;
  o["id"] = ToString(p.ID);
  o["code"] = p.Code;
  o["description"] = p.Description;
  o["created_at"] = timeJSON(p.CreatedAt);
  return o;
}

json::value ToJSON(const Position& p) {
  json::object o;
  o["id"] = ToString(p.ID);
  o["code"] = p.Code;
  // Left out when empty, unlike PositionLocalized below, which writes [].
  if (!p.Permissions.empty()) o["permissions"] = listJSON(p.Permissions);
  o["created_at"] = timeJSON(p.CreatedAt);
  o["updated_at"] = timeJSON(p.UpdatedAt);
  return o;
}

json::value ToJSON(const PositionLocalized& p) {
  json::object o;
  o["code"] = p.Code;
  o["name"] = p.Name;
  if (p.Description) o["description"] = *p.Description;
  o["permissions"] = listJSON(p.Permissions);
  return o;
}

json::value ToJSON(const StoreList<UserConsent>& l) { return storeListJSON(l); }
json::value ToJSON(const StoreList<Permission>& l) { return storeListJSON(l); }
json::value ToJSON(const StoreList<PositionLocalized>& l) { return storeListJSON(l); }
json::value ToJSON(const std::vector<Permission>& l) { return listJSON(l); }
json::value ToJSON(const std::vector<PositionLocalized>& l) { return listJSON(l); }

// Gives text rather than a value: nullopt becomes the four characters null, and the scopes a and b
// become ["a","b"].
std::string EncodeScopes(const ScopeList& scopes) { return json::serialize(stringList(scopes)); }

}  // namespace latchkey::models
