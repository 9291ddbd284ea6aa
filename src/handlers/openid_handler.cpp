#include "handlers/openid_handler.h"

#include <string>

#include <boost/json.hpp>

#include "handlers/oauth_handler.h"
#include "models/api_error.h"
#include "models/inputs.h"
#include "util/form_encoding.h"
#include "util/text.h"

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

// A sign-out request's failure: what is wrong for a refusal, nothing more
// for a store failure.
void logoutError(http::Context& c, const Error& err) {
  if (const auto* refusal = As<services::LogoutRefusal>(err)) {
    return c.JSON(400, boost::json::object{{"error", "invalid_request"}, {"error_description", refusal->Text()}});
  }
  oauthErrorJSON(c, err);
}

}  // namespace

Result<bool> OpenIDHandler::endSignin(http::Context& c, const services::LogoutTarget& target) {
  ASSIGN_OR_RETURN(bool ended, svc_->EndSignin(cookie_.Read(c), target.Hint));
  if (ended) cookie_.Clear(c);
  return ended;
}

void OpenIDHandler::Logout(http::Context& c) {
  const bool form = c.Method() == "POST";
  auto param = [&](const char* name) { return form ? c.PostForm(name) : c.Query(name); };
  services::LogoutRequest request{param("id_token_hint"), param("client_id"), param("post_logout_redirect_uri"),
                                  param("state")};
  for (const auto* text : {&request.IDTokenHint, &request.ClientID, &request.PostLogoutRedirectURI, &request.State}) {
    if (!IsStorableText(*text)) return oauthErrorJSON(c, services::ErrInvalidRequest);
  }
  auto target = svc_->CheckLogout(request);
  if (!target) return logoutError(c, target.error());
  c.SetHeader("Cache-Control", "no-store");
  if (target->Hint) {
    auto ended = endSignin(c, *target);
    if (!ended) return logoutError(c, ended.error());
    if (*ended) {
      return c.Redirect(302, target->RedirectURL.empty() ? frontendURL_ + "/signout?done" : target->RedirectURL);
    }
  }
  // Without proof of who asks, the user decides on the front-end's page,
  // which sends the checked request back.
  c.Redirect(
      302,
      frontendURL_ + "/signout?" +
          EncodeForm({{"client_id", target->ClientID},
                      {"post_logout_redirect_uri", target->RedirectURL.empty() ? "" : request.PostLogoutRedirectURI},
                      {"state", request.State}}));
}

void OpenIDHandler::SessionLogout(http::Context& c) {
  auto body = models::ParseJSONObject(c.Body());
  if (!body) return oauthErrorJSON(c, services::ErrInvalidRequest);
  services::LogoutRequest request;
  for (auto [key, field] :
       {std::pair{"client_id", &request.ClientID},
        std::pair{"post_logout_redirect_uri", &request.PostLogoutRedirectURI}, std::pair{"state", &request.State}}) {
    auto value = models::GetString(*body, key);
    if (!value) return oauthErrorJSON(c, services::ErrInvalidRequest);
    *field = value->value_or("");
  }
  auto target = svc_->CheckLogout(request);
  if (!target) return logoutError(c, target.error());
  auto ended = endSignin(c, *target);
  if (!ended) return logoutError(c, ended.error());
  c.JSON(200, boost::json::object{{"redirect_url", target->RedirectURL}});
}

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
