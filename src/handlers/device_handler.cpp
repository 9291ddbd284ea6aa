#include "handlers/device_handler.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "handlers/oauth_handler.h"
#include "handlers/signin_cookie.h"
#include "models/api_error.h"
#include "models/inputs.h"
#include "services/json_fields.h"

namespace latchkey::handlers {
namespace {

void missingFields(http::Context& c) {
  writeOAuthError(c, 400, "invalid_request", "user_code, email, password and allow are required");
}

void unknownCode(http::Context& c) {
  c.credentials_refused = true;
  writeOAuthError(c, 400, "invalid_user_code",
                  "No request waits under this code: check it, or start again on the device");
}

// A store failure on the device page: the user may try again.
void storeFailure(http::Context& c, const Error& err) {
  c.AttachError(err);
  c.SetHeader("Retry-After", models::kUnavailableRetryAfter);
  writeOAuthError(c, 503, "temporarily_unavailable", "The service is temporarily unavailable");
}

}  // namespace

void DeviceHandler::Authorize(http::Context& c) {
  auto started = svc_->StartDeviceAuthorization(extractClientAuth(c), c.PostForm("scope"));
  if (!started) return oauthErrorJSON(c, started.error());
  boost::urls::url complete(frontendURL_ + "/device");
  const std::string page(complete.buffer());
  complete.params().append({"user_code", started->UserCode});
  boost::json::object o;
  o["device_code"] = started->DeviceCode;
  o["user_code"] = started->UserCode;
  o["verification_uri"] = page;
  o["verification_uri_complete"] = std::string(complete.buffer());
  o["expires_in"] = started->ExpiresIn;
  o["interval"] = started->Interval;
  c.SetHeader("Cache-Control", "no-store");
  c.JSON(200, o);
}

void DeviceHandler::Request(http::Context& c) {
  auto request = svc_->GetDeviceRequest(c.Query("user_code"));
  if (!request) {
    if (request.error() == models::ErrNotFound) return unknownCode(c);
    return storeFailure(c, request.error());
  }
  boost::json::object o;
  o["client_id"] = request->ClientID;
  o["client_name"] = request->ClientName;
  o["scopes"] = services::ScopesJSON(request->Scopes);
  if (request->RegisteredItself) o["client_registered_itself"] = true;
  auto signedIn = svc_->SignedInUser(SigninCookieValue(c));
  if (!signedIn) return storeFailure(c, signedIn.error());
  if (*signedIn) o["signed_in"] = SignedInJSON(**signedIn);
  c.SetHeader("Cache-Control", "no-store");
  c.JSON(200, o);
}

void DeviceHandler::Decide(http::Context& c) {
  auto body = models::ParseJSONObject(c.Body());
  std::optional<std::string> code;
  std::optional<std::optional<bool>> allow;
  if (body) {
    code = models::GetRequiredString(*body, "user_code").value_or(std::string());
    if (auto a = models::GetBool(*body, "allow")) allow = *a;
  }
  if (!body || code->empty() || !allow || !*allow) return missingFields(c);
  const bool allowed = **allow;
  const std::string signinToken = SigninCookieValue(c);
  Error err;
  if (!signinToken.empty() && !body->contains("email") && !body->contains("password")) {
    // Neither e-mail nor password: the decision of the browser's sign-in
    // session's user.
    err = svc_->DecideDeviceRequestAsSignedIn(*code, signinToken, allowed);
    if (err == services::ErrLoginRequired) {
      return writeOAuthError(c, 403, "login_required", "Your sign-in has ended: sign in with your e-mail and password");
    }
  } else {
    const std::string email = models::GetRequiredString(*body, "email").value_or(std::string());
    const std::string password = models::GetRequiredString(*body, "password").value_or(std::string());
    if (email.empty() || password.empty()) return missingFields(c);
    std::string second;
    if (auto given = models::GetString(*body, "code"); given && *given) second = **given;
    err = svc_->DecideDeviceRequest(*code, email, password, second, allowed);
  }
  if (err == models::ErrNotFound) return unknownCode(c);
  if (err == services::ErrSecondFactorNeeded) {
    c.credentials_refused = true;
    return writeOAuthError(c, 403, "second_factor_required",
                           "This account signs in with a second factor: enter a code of your authenticator app or a "
                           "recovery code (an account that must first enrol one does so on a sign-in page)");
  }
  if (err == services::ErrAccessDenied) {
    c.credentials_refused = true;
    return writeOAuthError(c, 403, "access_denied", "Incorrect e-mail or password");
  }
  if (err) return storeFailure(c, err);
  boost::json::object o;
  o["status"] = allowed ? "approved" : "denied";
  c.SetHeader("Cache-Control", "no-store");
  c.JSON(200, o);
}

}  // namespace latchkey::handlers
