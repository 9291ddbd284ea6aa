#include "handlers/oauth_handler.h"

#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "handlers/second_factor_handler.h"
#include "models/api_error.h"
#include "models/inputs.h"
#include "services/client_assertions.h"
#include "util/base64url.h"
#include "util/form_encoding.h"
#include "util/text.h"

namespace latchkey::handlers {
namespace {

using services::ErrAccessDenied;
using services::ErrInvalidClient;
using services::ErrInvalidGrant;
using services::ErrInvalidRequest;
using services::ErrUnauthorizedClient;
using services::ErrUnsupportedGrantType;

struct LoginBody {
  std::string session;
  std::string email;
  std::string password;
};

std::optional<LoginBody> decodeLogin(std::string_view body) {
  auto o = models::ParseJSONObject(body);
  if (!o) return std::nullopt;
  auto session = models::GetRequiredString(*o, "session");
  auto email = models::GetRequiredString(*o, "email");
  auto password = models::GetRequiredString(*o, "password");
  if (!session || !email || !password) return std::nullopt;
  return LoginBody{std::move(*session), std::move(*email), std::move(*password)};
}

std::optional<std::string> decodeSessionOnly(std::string_view body) {
  auto o = models::ParseJSONObject(body);
  if (!o) return std::nullopt;
  auto session = models::GetRequiredString(*o, "session");
  if (!session) return std::nullopt;
  return std::move(*session);
}

struct ApproveBody {
  std::string session;
  bool allow = false;
  std::string approvalToken;  // empty when missing or not a text: refused as a wrong one
};

std::optional<ApproveBody> decodeApprove(std::string_view body) {
  auto o = models::ParseJSONObject(body);
  if (!o) return std::nullopt;
  auto session = models::GetRequiredString(*o, "session");
  auto allow = models::GetBool(*o, "allow");
  if (!session || !allow) return std::nullopt;
  auto approval = models::GetString(*o, "approval_token");
  return ApproveBody{std::move(*session), allow->value_or(false),
                     approval && *approval ? std::move(**approval) : std::string()};
}

void answerRedirect(http::Context& c, const std::string& address) {
  boost::json::object o;
  o["redirect_url"] = address;
  c.JSON(200, o);
}

// A sign-in that waits for approval answers the approval token; only this
// caller ever learns it.
void answerSignIn(http::Context& c, const services::Service::SignInResult& result) {
  boost::json::object o;
  if (result.Step) {
    // After the password, a second step: its token goes to this caller only.
    boost::json::array methods;
    for (const auto& m : result.Step->Methods) methods.emplace_back(m);
    o["second_factor"] = {{"token", result.Step->Token},
                          {"methods", std::move(methods)},
                          {"enrol", result.Step->Enrol},
                          {"expires_in", services::kSecondStepTTL.count()}};
  } else if (!result.RedirectURL.empty()) {
    o["redirect_url"] = result.RedirectURL;
  } else {
    o["approval_token"] = result.ApprovalToken;
  }
  if (result.RecoveryCodesLeft) o["recovery_codes_left"] = *result.RecoveryCodesLeft;
  if (!result.RecoveryCodes.empty()) {
    boost::json::array codes;
    for (const auto& code : result.RecoveryCodes) codes.emplace_back(code);
    o["recovery_codes"] = std::move(codes);
  }
  if (result.RedirectURL.empty() || result.Step || !result.RecoveryCodes.empty()) {
    c.SetHeader("Cache-Control", "no-store");
  }
  c.JSON(200, o);
}

// The members of a passkey's assertion as the page sends them (base64url);
// nullopt when one is missing or does not decode.
std::optional<services::PasskeyAssertion> decodeAssertion(const boost::json::object& o) {
  services::PasskeyAssertion a;
  auto take = [&o](std::string_view name, std::string& out, bool required) {
    auto text = models::GetString(o, name);
    if (!text) return false;
    if (!*text) return !required;
    auto bytes = Base64URLDecode(**text);
    if (!bytes || (required && bytes->empty())) return false;
    out = std::move(*bytes);
    return true;
  };
  if (!take("credential_id", a.CredentialID, true) || !take("client_data_json", a.ClientDataJSON, true) ||
      !take("authenticator_data", a.AuthenticatorData, true) || !take("signature", a.Signature, true) ||
      !take("user_handle", a.UserHandle, false)) {
    return std::nullopt;
  }
  return a;
}

// A failure of the second step or of a passkey sign-in, in the OAuth form:
// a wrong factor counts against the sign-in limit.
void answerStepFailure(http::Context& c, const Error& err) {
  if (const auto* limited = As<services::TooManyAttempts>(err)) {
    c.SetHeader("Retry-After", std::to_string(limited->RetryAfter().count()));
    return c.JSONText(429, models::ErrTooManyRequests->JSON());
  }
  c.credentials_refused = err == ErrAccessDenied;
  oauthErrorJSON(c, err == ErrInvalidGrant ? ErrInvalidGrant : ErrAccessDenied);
}

struct StepBody {
  std::string session;
  std::string step;
  boost::json::object body;
};

std::optional<StepBody> decodeStep(std::string_view text) {
  auto o = models::ParseJSONObject(text);
  if (!o) return std::nullopt;
  auto session = models::GetRequiredString(*o, "session");
  auto step = models::GetRequiredString(*o, "second_factor_token");
  if (!session || !step) return std::nullopt;
  return StepBody{std::move(*session), std::move(*step), std::move(*o)};
}

}  // namespace

std::shared_ptr<OAuthHandler> NewOAuthHandler(std::shared_ptr<services::Service> svc, std::string frontendURL,
                                              std::chrono::nanoseconds signinTTL) {
  return std::make_shared<OAuthHandler>(std::move(svc), std::move(frontendURL), signinTTL);
}

namespace {

struct OAuthErrorForm {
  const char* code;
  const char* description;
  int status;
};

// The OAuth error form of err: its code, description and status.
OAuthErrorForm oauthErrorForm(const Error& err) {
  struct Mapping {
    const Error* value;
    OAuthErrorForm form;
  };
  static const Mapping kMappings[] = {
      {&ErrInvalidRequest, {"invalid_request", "Invalid request parameters", 400}},
      {&ErrUnauthorizedClient, {"unauthorized_client", "Client not authorized", 400}},
      {&ErrAccessDenied, {"access_denied", "Access denied", 403}},
      {&ErrInvalidClient, {"invalid_client", "Invalid client credentials", 401}},
      {&ErrInvalidGrant, {"invalid_grant", "Invalid or expired grant", 400}},
      {&ErrUnsupportedGrantType, {"unsupported_grant_type", "Grant type not supported", 400}},
      {&services::ErrInvalidScope, {"invalid_scope", "OpenID Connect requests need the ISSUER_URL setting", 400}},
      {&services::ErrScopeNotAllowed, {"invalid_scope", "The requested scope is not allowed for this client", 400}},
      {&services::ErrAuthorizationPending, {"authorization_pending", "The user has not decided yet", 400}},
      {&services::ErrSlowDown, {"slow_down", "Poll less often: the interval grew by 5 seconds", 400}},
      {&services::ErrDeviceAccessDenied, {"access_denied", "The user denied the request", 400}},
      {&services::ErrExpiredToken, {"expired_token", "The device code has expired", 400}},
      {&services::ErrRequestNotSupported, {"request_not_supported", "Request objects are not supported", 400}},
      {&services::ErrRequestURINotSupported, {"request_uri_not_supported", "request_uri is not supported", 400}},
  };
  if (err && err.get() == models::ErrUnavailable.get()) {
    return {"temporarily_unavailable", "The service is temporarily unavailable", 503};
  }
  // Identity only: a wrapper around one of the values is a server error.
  for (const auto& m : kMappings) {
    if (err && err == *m.value) return m.form;
  }
  return {"server_error", "An unexpected error occurred", 500};
}

// Whether the request is a browser's navigation to a page (which must not
// end on raw JSON) rather than a program's call.
bool navigation(const http::Context& c) {
  auto accept = c.Header("Accept");
  return accept && accept->find("text/html") != std::string_view::npos;
}

}  // namespace

void oauthErrorJSON(http::Context& c, const Error& err) {
  const OAuthErrorForm form = oauthErrorForm(err);
  if (form.status == 503) c.SetHeader("Retry-After", models::kUnavailableRetryAfter);
  if (form.status == 401) c.SetHeader("WWW-Authenticate", "Basic realm=\"oauth\"");
  // The request log says why a request failed on the server's side.
  if (form.status == 500) c.AttachError(err);
  boost::json::object o;
  o["error"] = form.code;
  o["error_description"] = form.description;
  c.JSON(form.status, o);
}

void writeOAuthError(http::Context& c, int status, std::string_view code, std::string_view description) {
  boost::json::object o;
  o["error"] = code;
  o["error_description"] = description;
  c.SetHeader("Cache-Control", "no-store");
  c.JSON(status, o);
}

void OAuthHandler::errorPage(http::Context& c, const Error& err, const std::string& clientID) {
  const OAuthErrorForm form = oauthErrorForm(err);
  if (form.status == 500) c.AttachError(err);
  std::string target = frontendURL_ + "/error?error=" + form.code;
  if (!clientID.empty() && IsStorableText(clientID)) {
    target += "&client_id=";
    AppendFormEscaped(clientID, target);
  }
  c.SetHeader("Cache-Control", "no-store");
  c.Redirect(302, target);
}

void OAuthHandler::ClientPage(http::Context& c) {
  auto page = svc_->GetClientPage(c.Param("clientId"));
  if (!page) {
    if (page.error() == models::ErrNotFound) {
      return c.JSON(404, boost::json::object{{"error", "not_found"}, {"error_description", "No such application"}});
    }
    return oauthErrorJSON(c, page.error());
  }
  c.JSON(200,
         boost::json::object{{"client_id", c.Param("clientId")}, {"client_name", page->Name}, {"home", page->Home}});
}

services::ClientAuth extractClientAuth(const http::Context& c) {
  if (auto basic = c.BasicAuth()) return services::ClientAuth{basic->first, basic->second, true};
  services::ClientAuth auth{c.PostForm("client_id"), c.PostForm("client_secret"), false,
                            c.PostForm("client_assertion_type"), c.PostForm("client_assertion")};
  // An assertion names its client; client_id may be left out beside it.
  if (auth.ClientID.empty() && !auth.Assertion.empty()) auth.ClientID = services::AssertionSubject(auth.Assertion);
  return auth;
}

void OAuthHandler::Authorize(http::Context& c) {
  // The same request as a form (OpenID Connect allows both).
  const bool form = c.Method() == "POST";
  auto param = [&](const char* name) { return form ? c.PostForm(name) : c.Query(name); };
  // The client identifier is looked up (and simply not found); the rest is
  // kept with the session and the code, so it must be storable text.
  for (const char* name : {"redirect_uri", "scope", "state", "code_challenge", "code_challenge_method", "nonce",
                           "login_hint", "ui_locales"}) {
    if (!IsStorableText(param(name))) return oauthErrorJSON(c, ErrInvalidRequest);
  }
  services::AuthorizeExtras extras;
  extras.Nonce = param("nonce");
  extras.Prompt = param("prompt");
  extras.Request = !param("request").empty();
  extras.RequestURI = !param("request_uri").empty();
  extras.AcrValues = param("acr_values");
  extras.MaxAge = param("max_age");
  extras.LoginHint = param("login_hint");
  extras.UILocales = param("ui_locales");
  extras.IDTokenHint = param("id_token_hint");
  extras.SigninToken = cookie_.Read(c);
  auto result = svc_->CreateOAuthSession(param("client_id"), param("redirect_uri"), param("scope"), param("state"),
                                         param("code_challenge"), param("code_challenge_method"), extras);
  if (!result) {
    if (const auto* back = As<services::AuthorizeRedirectError>(result.error())) {
      return c.Redirect(302, back->Location());
    }
    if (navigation(c)) return errorPage(c, result.error(), param("client_id"));
    return oauthErrorJSON(c, result.error());
  }
  if (!result->RedirectURL.empty()) return c.Redirect(302, result->RedirectURL);
  c.Redirect(302, frontendURL_ + "/oauth?session=" + result->SessionToken);
}

void OAuthHandler::GetSession(http::Context& c) {
  auto page = svc_->GetSessionPage(c.Param("token"), cookie_.Read(c));
  if (!page) return oauthErrorJSON(c, ErrInvalidGrant);
  boost::json::value out = services::ToJSON(page->Session);
  if (page->SignedIn) {
    boost::json::object signedIn = SignedInJSON(*page->SignedIn);
    signedIn["account_chosen"] = page->AccountChosen;
    out.as_object()["signed_in"] = std::move(signedIn);
  }
  c.JSON(200, out);
}

services::Browser OAuthHandler::browserOf(const http::Context& c) const {
  return {cookie_.Read(c), c.ClientIP(), std::string(c.Header("User-Agent").value_or(""))};
}

void OAuthHandler::signedIn(http::Context& c, const services::Service::SignInResult& result) const {
  if (!result.SigninToken.empty()) cookie_.Set(c, result.SigninToken);
  answerSignIn(c, result);
}

void OAuthHandler::RequireFrontendOrigin(http::Context& c) {
  if (auto origin = c.Header("Origin"); origin && *origin != cookie_.Origin()) {
    c.Abort();
    return oauthErrorJSON(c, ErrAccessDenied);
  }
  c.Next();
}

void OAuthHandler::SessionContinue(http::Context& c) {
  auto session = decodeSessionOnly(c.Body());
  if (!session) return oauthErrorJSON(c, ErrInvalidRequest);
  auto result = svc_->SessionContinue(*session, cookie_.Read(c));
  if (!result) return oauthErrorJSON(c, result.error() == ErrInvalidGrant ? ErrInvalidGrant : ErrAccessDenied);
  answerSignIn(c, *result);
}

void OAuthHandler::SessionSignOut(http::Context& c) {
  auto session = decodeSessionOnly(c.Body());
  if (!session) return oauthErrorJSON(c, ErrInvalidRequest);
  Error err = svc_->SessionSignOut(*session, cookie_.Read(c));
  // The browser forgets the cookie whatever became of the session.
  cookie_.Clear(c);
  if (err) return oauthErrorJSON(c, err == ErrInvalidGrant ? ErrInvalidGrant : err);
  c.JSON(200, boost::json::object{});
}

void OAuthHandler::SessionLogin(http::Context& c) {
  auto body = decodeLogin(c.Body());
  if (!body) return oauthErrorJSON(c, ErrInvalidRequest);
  auto result = svc_->SessionLogin(body->session, body->email, body->password, browserOf(c));
  if (!result) {
    c.credentials_refused = result.error() == ErrAccessDenied;
    return oauthErrorJSON(c, result.error() == ErrInvalidGrant ? ErrInvalidGrant : ErrAccessDenied);
  }
  signedIn(c, *result);
}

void OAuthHandler::SessionSecondFactor(http::Context& c) {
  auto body = decodeStep(c.Body());
  if (!body) return oauthErrorJSON(c, ErrInvalidRequest);
  services::Service::SecondFactorProof proof;
  auto code = models::GetString(body->body, "code");
  auto recovery = models::GetString(body->body, "recovery_code");
  if (!code || !recovery) return oauthErrorJSON(c, ErrInvalidRequest);
  if (*code) proof.Code = std::move(**code);
  if (*recovery) proof.RecoveryCode = std::move(**recovery);
  if (const auto* passkey = body->body.if_contains("passkey")) {
    if (!passkey->is_object()) return oauthErrorJSON(c, ErrInvalidRequest);
    proof.Passkey = decodeAssertion(passkey->as_object());
    if (!proof.Passkey) return oauthErrorJSON(c, ErrInvalidRequest);
  }
  const int given = (proof.Code.empty() ? 0 : 1) + (proof.RecoveryCode.empty() ? 0 : 1) + (proof.Passkey ? 1 : 0);
  if (given != 1) return oauthErrorJSON(c, ErrInvalidRequest);
  auto result = svc_->SessionSecondFactor(body->session, body->step, proof, browserOf(c));
  if (!result) return answerStepFailure(c, result.error());
  signedIn(c, *result);
}

void OAuthHandler::SessionSecondFactorPasskey(http::Context& c) {
  auto body = decodeStep(c.Body());
  if (!body) return oauthErrorJSON(c, ErrInvalidRequest);
  auto options = svc_->SessionSecondFactorPasskeyOptions(body->session, body->step);
  if (!options) return oauthErrorJSON(c, options.error() == ErrInvalidGrant ? ErrInvalidGrant : ErrAccessDenied);
  c.JSON(200, *options);
}

void OAuthHandler::SessionEnrolTOTP(http::Context& c) {
  auto body = decodeStep(c.Body());
  if (!body) return oauthErrorJSON(c, ErrInvalidRequest);
  auto enrolment = svc_->SessionEnrolTOTP(body->session, body->step);
  if (!enrolment) return oauthErrorJSON(c, enrolment.error() == ErrInvalidGrant ? ErrInvalidGrant : ErrAccessDenied);
  c.SetHeader("Cache-Control", "no-store");
  c.JSON(200, TOTPEnrolmentJSON(*enrolment));
}

void OAuthHandler::SessionPasskeyOptions(http::Context& c) {
  auto session = decodeSessionOnly(c.Body());
  if (!session) return oauthErrorJSON(c, ErrInvalidRequest);
  auto options = svc_->SessionPasskeyOptions(*session);
  if (!options) return oauthErrorJSON(c, options.error() == ErrInvalidGrant ? ErrInvalidGrant : ErrAccessDenied);
  c.JSON(200, *options);
}

void OAuthHandler::SessionPasskeyLogin(http::Context& c) {
  auto o = models::ParseJSONObject(c.Body());
  if (!o) return oauthErrorJSON(c, ErrInvalidRequest);
  auto session = models::GetRequiredString(*o, "session");
  auto assertion = decodeAssertion(*o);
  if (!session || !assertion) return oauthErrorJSON(c, ErrInvalidRequest);
  auto result = svc_->SessionPasskeyLogin(*session, *assertion, browserOf(c));
  if (!result) return answerStepFailure(c, result.error());
  signedIn(c, *result);
}

void OAuthHandler::SessionAttach(http::Context& c) {
  auto session = decodeSessionOnly(c.Body());
  if (!session) return oauthErrorJSON(c, ErrInvalidRequest);
  auto token = c.BearerToken();
  if (!token) return oauthErrorJSON(c, ErrInvalidClient);
  auto result = svc_->SessionAttach(*session, *token);
  if (!result) return oauthErrorJSON(c, ErrAccessDenied);
  answerSignIn(c, *result);
}

void OAuthHandler::SessionApprove(http::Context& c) {
  auto body = decodeApprove(c.Body());
  if (!body) return oauthErrorJSON(c, ErrInvalidRequest);
  if (!body->allow) return oauthErrorJSON(c, ErrAccessDenied);
  auto redirect = svc_->SessionApprove(body->session, body->approvalToken);
  if (!redirect) return oauthErrorJSON(c, redirect.error());
  answerRedirect(c, *redirect);
}

void OAuthHandler::Token(http::Context& c) {
  services::ClientAuth auth = extractClientAuth(c);
  std::string grantType = c.PostForm("grant_type");
  Result<services::TokenPair> pair;
  if (grantType == "authorization_code") {
    pair = svc_->ExchangeCode(auth, c.PostForm("code"), c.PostForm("redirect_uri"), c.PostForm("code_verifier"));
  } else if (grantType == "refresh_token") {
    pair = svc_->ExchangeRefreshToken(auth, c.PostForm("refresh_token"));
  } else if (grantType == "client_credentials") {
    pair = svc_->ClientCredentials(auth, c.PostForm("scope"));
  } else if (grantType == services::kDeviceCodeGrantType) {
    pair = svc_->ExchangeDeviceCode(auth, c.PostForm("device_code"));
  } else {
    return oauthErrorJSON(c, ErrUnsupportedGrantType);
  }
  if (!pair) return oauthErrorJSON(c, pair.error());
  pair->User.reset();
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Pragma", "no-cache");
  c.JSON(200, services::ToJSON(*pair));
}

void OAuthHandler::Revoke(http::Context& c) {
  // Revocation tells nothing about the token or the credentials; only a store
  // failure is reported, so the client knows the token may still exist.
  Error err = svc_->RevokeToken(extractClientAuth(c), c.PostForm("token"), c.PostForm("token_type_hint"));
  if (models::IsInternal(err)) {
    c.AttachError(std::move(err));  // for the request log
    return c.Status(503);
  }
  c.Status(200);
}

}  // namespace latchkey::handlers
