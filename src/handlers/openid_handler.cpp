#include "handlers/openid_handler.h"

#include <string>

#include <boost/json.hpp>

#include "handlers/oauth_handler.h"
#include "models/api_error.h"

namespace latchkey::handlers {
namespace {

constexpr const char* kChallenge = "Bearer realm=\"latchkey\"";

void challenge(http::Context& c, int status, const char* error, const char* description, const char* extra = "") {
  std::string header = kChallenge;
  if (error != nullptr) {
    header += ", error=\"";
    header += error;
    header += "\"";
    header += extra;
  }
  c.SetHeader("WWW-Authenticate", header);
  boost::json::object o;
  o["error"] = error != nullptr ? error : "invalid_request";
  o["error_description"] = description;
  c.JSON(status, o);
}

}  // namespace

void OpenIDHandler::UserInfo(http::Context& c) {
  std::optional<std::string> header = c.BearerToken();
  std::string form = c.Method() == "POST" ? c.PostForm("access_token") : std::string();
  if (header && !form.empty()) {
    return challenge(c, 400, "invalid_request", "The access token was given twice");
  }
  std::string token = header ? *header : form;
  if (token.empty()) return challenge(c, 401, nullptr, "An access token is required");
  auto claims = svc_->UserInfo(token);
  if (!claims) {
    if (claims.error() == models::ErrInsufficientScope) {
      return challenge(c, 403, "insufficient_scope", "The access token was not granted openid", ", scope=\"openid\"");
    }
    if (claims.error() == models::ErrUnauthorized) {
      return challenge(c, 401, "invalid_token", "The access token is not valid");
    }
    return oauthErrorJSON(c, claims.error());
  }
  c.SetHeader("Cache-Control", "no-store");
  c.JSON(200, *claims);
}

}  // namespace latchkey::handlers
