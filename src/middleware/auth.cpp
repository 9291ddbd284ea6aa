#include "middleware/auth.h"

#include <string_view>
#include <utility>

#include "models/api_error.h"
#include "services/helpers.h"

namespace latchkey::middleware {

using http::Context;
using http::HandlerFunc;

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

void refuse(Context& c, Error err) {
  c.AttachError(std::move(err));
  c.Abort();
}

}  // namespace

std::optional<std::string> bearerToken(const Context& c) {
  auto value = c.Header("Authorization");
  // The scheme is matched exactly: other spellings and schemes carry no bearer
  // token. The rest is handed on untrimmed; validation trims it.
  if (!value || !value->starts_with(kBearerPrefix)) return std::nullopt;
  return std::string(value->substr(kBearerPrefix.size()));
}

HandlerFunc authMiddleware(std::shared_ptr<services::Service> svc, std::shared_ptr<repositories::OAuthRepo> repo,
                           std::vector<std::string> requiredScopes) {
  models::ScopeList required;
  if (!requiredScopes.empty()) required = std::move(requiredScopes);

  return [svc = std::move(svc), repo = std::move(repo), required = std::move(required)](Context& c) {
    auto token = bearerToken(c);
    if (!token) return refuse(c, models::ErrUnauthorized);

    auto info = svc->ValidateAccessToken(*token);
    if (!info) return refuse(c, models::ErrUnauthorized);

    if (required && !services::ScopesContain(info->Scopes, required)) {
      return refuse(c, models::ErrInsufficientScope);
    }

    // The client and the user are read on every request, so a deactivated
    // client, a deleted account or a withdrawn admin flag takes effect at once.
    auto client = repo->GetOAuthClientByID(info->ClientID);
    if (!client) return refuse(c, models::ErrForbidden);

    auto user = svc->GetUserByID(info->UserID);
    if (!user) return refuse(c, models::ErrUnauthorized);

    c.user_id = info->UserID;
    c.is_admin = user->IsAdmin;
    c.client_trusted = client->Trusted;
    c.Next();
  };
}

}  // namespace latchkey::middleware
