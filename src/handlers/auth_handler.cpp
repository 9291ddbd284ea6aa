#include "handlers/auth_handler.h"

#include <optional>
#include <string>
#include <utility>

#include "handlers/caller.h"
#include "handlers/positions_handler.h"
#include "models/api_error.h"
#include "models/inputs.h"
#include "models/records.h"

namespace latchkey::handlers {
void AuthHandler::Register(http::Context& c) {
  auto input = models::BindUserRegisterInput(c.Body());
  if (!input) return c.AttachError(models::ErrBadRequest);

  auto basic = c.BasicAuth();
  if (!basic) return c.AttachError(models::ErrUnauthorized);

  auto client = svc_->AuthenticateClient(services::ClientAuth{basic->first, basic->second, true});
  if (!client) return c.AttachError(models::ErrUnauthorized);
  if (!client->Trusted) return c.AttachError(models::ErrForbidden);

  std::function<Result<models::User>(const models::User&)> create;
  if (links_) {
    create = [this, locale = localeFromRequest(c)](const models::User& u) {
      return links_->CreateWithVerification(u, locale);
    };
  }
  auto user = svc_->Register(*input, create);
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
    if (models::IsInternal(err) || err == models::ErrUnavailable) return c.AttachError(err);
    return c.AttachError(models::ErrUnauthorized);
  }

  pair->User.reset();
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Pragma", "no-cache");
  c.JSON(200, services::ToJSON(*pair));
}

void AuthHandler::Profile(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  // The bearer check has just read the account; reading it again would only
  // cost a round trip.
  // The profile says whether the account has a second factor, which the
  // bearer check read with the account.
  auto answer = [&c](const models::User& user) {
    boost::json::value v = models::ToJSON(user);
    v.as_object()["second_factor"] = user.HasSecondFactor;
    c.JSON(200, v);
  };
  if (const auto* read = c.Caller<models::User>(); read && read->ID == *id) return answer(*read);
  auto user = svc_->GetUserByID(*id);
  if (!user) return c.AttachError(models::ErrNotFound);
  user->HasSecondFactor = svc_->HasSecondFactor(*id);
  answer(*user);
}

void AuthHandler::UpdateProfile(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto input = models::BindUserUpdateInput(c.Body());
  if (!input) return c.AttachError(models::ErrBadRequest);
  if (!input->Password.empty()) {
    // A new password needs the current one: the access token alone must not
    // be enough to take the account over.
    const auto* caller = c.Caller<models::User>();
    auto body = models::ParseJSONObject(c.Body());
    auto current = body ? models::GetString(*body, "current_password") : Result<std::optional<std::string>>();
    if (caller == nullptr || caller->ID != *id || !current || !*current || !links_ ||
        links_->CheckPassword(*caller, **current)) {
      c.credentials_refused = true;
      return c.AttachError(models::ErrUnauthorized);
    }
  }

  auto user = svc_->UpdateProfile(*id, *input);
  if (!user) return c.AttachError(user.error());
  c.JSON(200, models::ToJSON(*user));
}

void AuthHandler::DeleteProfile(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  if (Error err = svc_->DeleteProfile(*id, c.BearerToken().value_or(""))) return c.AttachError(std::move(err));
  c.Status(204);
}

std::shared_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<services::Service> svc,
                                            std::shared_ptr<services::AccountLinks> links) {
  return std::make_shared<AuthHandler>(std::move(svc), std::move(links));
}

}  // namespace latchkey::handlers
