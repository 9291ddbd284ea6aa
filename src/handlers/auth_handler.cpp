#include "handlers/auth_handler.h"

#include <any>
#include <optional>
#include <string>
#include <utility>

#include "models/api_error.h"
#include "models/inputs.h"
#include "models/records.h"
#include "services/helpers.h"

namespace latchkey::handlers {
namespace {

// Every route of these handlers has bearer authentication in front, which
// sets user_id; its absence means the chain was built wrongly, and the
// request is refused rather than served for nobody.
std::optional<UUID> callerID(http::Context& c) {
  if (!c.user_id) c.AttachError(models::ErrUnauthorized);
  return c.user_id;
}

}  // namespace

void AuthHandler::Register(http::Context& c) {
  auto input = models::BindUserRegisterInput(c.Body());
  if (!input) return c.AttachError(models::ErrBadRequest);

  auto basic = c.BasicAuth();
  if (!basic) return c.AttachError(models::ErrUnauthorized);

  auto client = svc_->AuthenticateClient(services::ClientAuth{basic->first, basic->second, true});
  if (!client) return c.AttachError(models::ErrUnauthorized);
  if (!client->Trusted) return c.AttachError(models::ErrForbidden);

  auto user = svc_->Register(*input);
  if (!user) return c.AttachError(user.error());
  c.JSON(201, models::ToJSON(*user));
}

void AuthHandler::Refresh(http::Context& c) {
  auto body = models::ParseJSONObject(c.Body());
  if (!body) return c.AttachError(models::ErrBadRequest);
  auto refreshToken = models::GetRequiredString(*body, "refresh_token");
  if (!refreshToken) return c.AttachError(models::ErrBadRequest);

  // Only Basic credentials count here; form fields are never consulted.
  auto basic = c.BasicAuth();
  if (!basic) return c.AttachError(models::ErrUnauthorized);

  auto pair = svc_->ExchangeRefreshToken(services::ClientAuth{basic->first, basic->second, true}, *refreshToken);
  if (!pair) {
    // A store failure must not tell the client to give its token up.
    const Error& err = pair.error();
    if (err == models::ErrInternal || err == models::ErrUnavailable) return c.AttachError(err);
    return c.AttachError(models::ErrUnauthorized);
  }

  pair->User.reset();
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Pragma", "no-cache");
  c.JSON(200, services::ToJSON(*pair));
}

void AuthHandler::Profile(http::Context& c) {
  auto id = callerID(c);
  if (!id) return;
  // The bearer check has just read the account; reading it again would only
  // cost a round trip.
  if (const auto* read = std::any_cast<models::User>(&c.caller); read && read->ID == *id) {
    return c.JSON(200, models::ToJSON(*read));
  }
  auto user = svc_->GetUserByID(*id);
  if (!user) return c.AttachError(models::ErrNotFound);
  c.JSON(200, models::ToJSON(*user));
}

void AuthHandler::UpdateProfile(http::Context& c) {
  auto id = callerID(c);
  if (!id) return;
  auto input = models::BindUserUpdateInput(c.Body());
  if (!input) return c.AttachError(models::ErrBadRequest);

  auto user = svc_->UpdateProfile(*id, *input);
  if (!user) return c.AttachError(user.error());
  c.JSON(200, models::ToJSON(*user));
}

void AuthHandler::DeleteProfile(http::Context& c) {
  auto id = callerID(c);
  if (!id) return;
  // The entry to delete is the one validation found: it trims the token the
  // same way, Unicode white space included.
  std::string token(services::trimUnicodeSpace(c.BearerToken().value_or("")));

  if (Error err = svc_->DeleteProfile(*id, token)) return c.AttachError(std::move(err));
  c.Status(204);
}

std::shared_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<services::Service> svc) {
  return std::make_shared<AuthHandler>(std::move(svc));
}

}  // namespace latchkey::handlers
