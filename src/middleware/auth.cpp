#include "middleware/auth.h"

#include <string_view>
#include <utility>

#include "models/api_error.h"
#include "services/helpers.h"

namespace latchkey::middleware {

using http::Context;
using http::HandlerFunc;

namespace {

constexpr std::string_view kChallenge = "Bearer realm=\"latchkey\"";

// challenge, when not empty, is the WWW-Authenticate value of the refusal.
void refuse(Context& c, Error err, std::string_view challenge = {}) {
  if (!challenge.empty()) c.SetHeader("WWW-Authenticate", challenge);
  c.AttachError(std::move(err));
  c.Abort();
}

// Made at first use: the shared values live in another file.
const models::APIErrorPtr& clientTokenRefused() {
  static const models::APIErrorPtr refused =
      models::WithMessage(models::ErrForbidden, "This token was issued to a client for itself and acts for no user");
  return refused;
}

std::string invalidTokenChallenge() { return std::string(kChallenge) + ", error=\"invalid_token\""; }

std::string insufficientScopeChallenge(const std::vector<std::string>& scopes) {
  std::string joined;
  for (const auto& s : scopes) {
    if (!joined.empty()) joined.push_back(' ');
    joined += s;
  }
  return std::string(kChallenge) + ", error=\"insufficient_scope\", scope=\"" + joined + "\"";
}

}  // namespace

HandlerFunc authMiddleware(std::shared_ptr<services::Service> svc, std::shared_ptr<repositories::OAuthRepo> repo,
                           std::vector<std::string> requiredScopes) {
  models::ScopeList required;
  if (!requiredScopes.empty()) required = std::move(requiredScopes);

  const std::string scopeChallenge = required ? insufficientScopeChallenge(*required) : std::string();
  return [svc = std::move(svc), repo = std::move(repo), required = std::move(required), scopeChallenge](Context& c) {
    auto token = c.BearerToken();
    if (!token) return refuse(c, models::ErrUnauthorized, kChallenge);

    // A store that cannot be asked says nothing about the token: the answer
    // is "try again", never a challenge that makes the client drop it.
    auto info = svc->ValidateAccessToken(*token);
    if (!info && info.error() == models::ErrUnavailable) return refuse(c, models::ErrUnavailable);
    if (!info) return refuse(c, models::ErrUnauthorized, invalidTokenChallenge());
    // A client's own token (client credentials) acts for no account.
    if (!info->HasUser()) return refuse(c, clientTokenRefused());

    if (required && !services::ScopesContain(info->Scopes, required)) {
      return refuse(c, models::ErrInsufficientScope, scopeChallenge);
    }

    // The client and the user are read on every request (in one statement),
    // so a deactivated client, a deleted account or a withdrawn admin flag
    // takes effect at once.
    auto caller = repo->GetTokenCaller(info->UserID, info->ClientID);
    if (!caller) return refuse(c, models::ErrUnavailable);
    if (!caller->ClientTrusted) return refuse(c, models::ErrForbidden);
    if (!caller->User) return refuse(c, models::ErrUnauthorized, invalidTokenChallenge());

    c.user_id = info->UserID;
    c.is_admin = caller->User->IsAdmin;
    c.client_trusted = *caller->ClientTrusted;
    c.SetCaller(std::move(*caller->User));
    c.Next();
  };
}

}  // namespace latchkey::middleware
