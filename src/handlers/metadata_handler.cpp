#include "handlers/metadata_handler.h"

#include <string_view>

#include <boost/json.hpp>

namespace latchkey::handlers {
namespace {

boost::json::array texts(std::initializer_list<std::string_view> items) {
  boost::json::array a;
  for (auto item : items) a.emplace_back(item);
  return a;
}

}  // namespace

MetadataHandler::MetadataHandler(const std::string& issuer, const std::vector<std::string>& scopes, bool openID,
                                 bool registration) {
  // The endpoints hang below the issuer; a trailing "/" of the setting is not
  // doubled.
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  boost::json::object o;
  o["issuer"] = issuer;
  o["authorization_endpoint"] = base + "/oauth/authorize";
  o["token_endpoint"] = base + "/oauth/token";
  if (openID) {
    o["userinfo_endpoint"] = base + "/oauth/userinfo";
    o["jwks_uri"] = base + "/.well-known/jwks.json";
    o["end_session_endpoint"] = base + "/oauth/logout";
  }
  o["revocation_endpoint"] = base + "/oauth/revoke";
  o["introspection_endpoint"] = base + "/oauth/introspect";
  if (registration) o["registration_endpoint"] = base + "/oauth/register";
  o["device_authorization_endpoint"] = base + "/oauth/device_authorization";
  o["response_types_supported"] = texts({"code"});
  if (openID) {
    o["response_modes_supported"] = texts({"query"});
    o["subject_types_supported"] = texts({"public"});
    o["id_token_signing_alg_values_supported"] = texts({"RS256", "ES256", "EdDSA"});
    o["claims_supported"] =
        texts({"iss", "sub", "aud", "azp", "exp", "iat", "auth_time", "nonce", "at_hash", "amr", "sid", "name",
               "given_name", "family_name", "updated_at", "email", "email_verified"});
    o["prompt_values_supported"] = texts({"none", "login", "consent", "select_account"});
    o["claims_parameter_supported"] = false;
    o["request_parameter_supported"] = false;
    o["request_uri_parameter_supported"] = false;
    // Sign-outs reach clients by back-channel, with the session's sid.
    o["backchannel_logout_supported"] = true;
    o["backchannel_logout_session_supported"] = true;
  }
  o["grant_types_supported"] = texts(
      {"authorization_code", "refresh_token", "client_credentials", "urn:ietf:params:oauth:grant-type:device_code"});
  o["code_challenge_methods_supported"] = texts({"S256"});
  // Public clients (no stored secret) use the token and revocation endpoints
  // with their identifier alone; introspection needs a client that proves
  // who it is. Client assertions are checked against the issuer, which
  // every metadata document has.
  o["token_endpoint_auth_methods_supported"] =
      texts({"client_secret_basic", "client_secret_post", "private_key_jwt", "none"});
  o["token_endpoint_auth_signing_alg_values_supported"] = texts({"RS256", "ES256", "EdDSA"});
  o["revocation_endpoint_auth_methods_supported"] =
      texts({"client_secret_basic", "client_secret_post", "private_key_jwt", "none"});
  o["revocation_endpoint_auth_signing_alg_values_supported"] = texts({"RS256", "ES256", "EdDSA"});
  o["introspection_endpoint_auth_methods_supported"] =
      texts({"client_secret_basic", "client_secret_post", "private_key_jwt"});
  o["introspection_endpoint_auth_signing_alg_values_supported"] = texts({"RS256", "ES256", "EdDSA"});
  boost::json::array supported;
  if (openID) {
    for (const char* s : {"openid", "profile", "email", "offline_access"}) supported.emplace_back(s);
  }
  for (const auto& s : scopes) supported.emplace_back(s);
  o["scopes_supported"] = std::move(supported);
  document_ = boost::json::serialize(o);
}

void MetadataHandler::Get(http::Context& c) {
  c.SetHeader("Cache-Control", "public, max-age=3600");
  c.JSONText(200, document_);
}

std::shared_ptr<MetadataHandler> NewMetadataHandler(const std::string& issuer, const std::vector<std::string>& scopes,
                                                    bool openID, bool registration) {
  return std::make_shared<MetadataHandler>(issuer, scopes, openID, registration);
}

}  // namespace latchkey::handlers
