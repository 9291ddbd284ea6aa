#include "services/service.h"

#include <exception>

#include <boost/json.hpp>

#include "services/helpers.h"

namespace latchkey::services {

const Error ErrInvalidRequest = NewError("invalid_request");
const Error ErrUnauthorizedClient = NewError("unauthorized_client");
const Error ErrInvalidClient = NewError("invalid_client");
const Error ErrInvalidGrant = NewError("invalid_grant");
const Error ErrUnsupportedGrantType = NewError("unsupported_grant_type");
const Error ErrAccessDenied = NewError("access_denied");

Service::Service(std::shared_ptr<repositories::UserRepo> users, std::shared_ptr<repositories::OAuthRepo> oauth,
                 std::shared_ptr<repositories::PositionRepo> positions, std::shared_ptr<db::RedisClient> redis,
                 TokenConfig tokens)
    : users_(std::move(users)),
      oauth_(std::move(oauth)),
      positions_(std::move(positions)),
      redis_(std::move(redis)),
      tokens_(tokens) {}

std::string AccessTokenKey(const std::string& token) { return "access_token:" + sha256Hex(token); }

std::string SessionKey(const std::string& token) { return "oauth_session:" + sha256Hex(token); }

std::string TokenSetKey(const UUID& user, const UUID& client) {
  return "user_client_tokens:" + ToString(user) + ":" + ToString(client);
}

namespace {

boost::json::value scopesJSON(const models::ScopeList& scopes) {
  if (!scopes) return nullptr;
  boost::json::array a;
  for (const auto& s : *scopes) a.emplace_back(s);
  return a;
}

// Reads a text member: absent or null leaves it empty, another type fails.
bool readString(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->as_string().begin(), v->as_string().end());
  return true;
}

}  // namespace

boost::json::value ToJSON(const TokenPair& p) {
  boost::json::object o;
  o["access_token"] = p.AccessToken;
  if (!p.RefreshToken.empty()) o["refresh_token"] = p.RefreshToken;
  o["token_type"] = p.TokenType;
  o["expires_in"] = p.ExpiresIn;
  if (!p.Scope.empty()) o["scope"] = p.Scope;
  if (p.User) o["user"] = models::ToJSON(*p.User);
  return o;
}

boost::json::value ToJSON(const OAuthSession& s) {
  boost::json::object o;
  o["client_id"] = s.ClientID;
  o["client_name"] = s.ClientName;
  o["redirect_uri"] = s.RedirectURI;
  o["scopes"] = scopesJSON(s.Scopes);
  o["state"] = s.State;
  o["code_challenge"] = s.CodeChallenge;
  o["code_challenge_method"] = s.CodeChallengeMethod;
  o["user_id"] = ToString(s.UserID);
  return o;
}

std::string EncodeSession(const OAuthSession& s) { return boost::json::serialize(ToJSON(s)); }

std::optional<OAuthSession> DecodeSession(std::string_view json) {
  try {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(json, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const boost::json::object& o = v.as_object();
    OAuthSession s;
    if (!readString(o, "client_id", s.ClientID) || !readString(o, "client_name", s.ClientName) ||
        !readString(o, "redirect_uri", s.RedirectURI) || !readString(o, "state", s.State) ||
        !readString(o, "code_challenge", s.CodeChallenge) ||
        !readString(o, "code_challenge_method", s.CodeChallengeMethod)) {
      return std::nullopt;
    }
    if (const boost::json::value* sc = o.if_contains("scopes"); sc != nullptr && !sc->is_null()) {
      if (!sc->is_array()) return std::nullopt;
      std::vector<std::string> list;
      for (const auto& item : sc->as_array()) {
        if (!item.is_string()) return std::nullopt;
        list.emplace_back(item.as_string());
      }
      s.Scopes = std::move(list);
    }
    std::string user;
    if (!readString(o, "user_id", user)) return std::nullopt;
    if (!user.empty()) {
      std::optional<UUID> id = ParseUUID(user);
      if (!id) return std::nullopt;
      s.UserID = *id;
    } else if (o.contains("user_id") && !o.at("user_id").is_null()) {
      return std::nullopt;  // an empty text is no UUID
    }
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace latchkey::services
