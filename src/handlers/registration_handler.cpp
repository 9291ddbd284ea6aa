#include "handlers/registration_handler.h"

#include <string>

#include <boost/json.hpp>

#include "handlers/oauth_handler.h"
#include "models/api_error.h"
#include "models/inputs.h"

namespace latchkey::handlers {
namespace {

void invalidToken(http::Context& c) {
  c.SetHeader("WWW-Authenticate", "Bearer realm=\"latchkey\", error=\"invalid_token\"");
  writeOAuthError(c, 401, "invalid_token", "The access token is missing, unknown or no longer valid");
}

void answerFailure(http::Context& c, const Error& err) {
  if (const auto* refused = As<services::RegistrationError>(err)) {
    return writeOAuthError(c, 400, refused->Code(), refused->Description());
  }
  if (err == services::ErrInvalidRegistrationToken) return invalidToken(c);
  c.AttachError(err);  // for the request log
  if (err == models::ErrUnavailable) {
    c.SetHeader("Retry-After", models::kUnavailableRetryAfter);
    return writeOAuthError(c, 503, "temporarily_unavailable", "The service is temporarily unavailable");
  }
  writeOAuthError(c, 500, "server_error", "An unexpected error occurred");
}

// The metadata of a request body: one JSON object.
std::optional<boost::json::object> metadataOf(http::Context& c) {
  auto o = models::ParseJSONObject(c.Body());
  if (!o) {
    writeOAuthError(c, 400, "invalid_client_metadata", "The body must be one JSON object");
    return std::nullopt;
  }
  return std::move(*o);
}

void answer(http::Context& c, int status, const boost::json::object& o) {
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Pragma", "no-cache");
  c.JSON(status, o);
}

}  // namespace

void RegistrationHandler::Register(http::Context& c) {
  std::optional<std::string> token;
  if (needsToken_) {
    token = c.BearerToken();
    if (!token) return invalidToken(c);
  }
  auto metadata = metadataOf(c);
  if (!metadata) return;
  auto registered = svc_->RegisterClient(*metadata, token);
  if (!registered) return answerFailure(c, registered.error());
  answer(c, 201, *registered);
}

void RegistrationHandler::Read(http::Context& c) {
  auto token = c.BearerToken();
  if (!token) return invalidToken(c);
  auto registration = svc_->ReadRegistration(c.Param("clientId"), *token);
  if (!registration) return answerFailure(c, registration.error());
  answer(c, 200, *registration);
}

void RegistrationHandler::Update(http::Context& c) {
  auto token = c.BearerToken();
  if (!token) return invalidToken(c);
  auto metadata = metadataOf(c);
  if (!metadata) return;
  auto registration = svc_->UpdateRegistration(c.Param("clientId"), *token, *metadata);
  if (!registration) return answerFailure(c, registration.error());
  answer(c, 200, *registration);
}

void RegistrationHandler::Delete(http::Context& c) {
  auto token = c.BearerToken();
  if (!token) return invalidToken(c);
  if (Error err = svc_->DeleteRegistration(c.Param("clientId"), *token)) return answerFailure(c, err);
  c.Status(204);
}

}  // namespace latchkey::handlers
