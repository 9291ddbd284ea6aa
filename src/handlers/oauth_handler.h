// The /oauth endpoints of the authorization-code flow. They read query, form
// or JSON parameters and answer failures themselves in the OAuth error form.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "handlers/signin_cookie.h"
#include "http/context.h"
#include "services/service.h"

namespace latchkey::handlers {

class OAuthHandler {
 public:
  // signinTTL: how long the sign-in session cookie lives (SSO_SESSION_TTL).
  OAuthHandler(std::shared_ptr<services::Service> svc, std::string frontendURL,
               std::chrono::nanoseconds signinTTL = std::chrono::hours(24 * 7))
      : svc_(std::move(svc)), frontendURL_(std::move(frontendURL)), cookie_(frontendURL_, signinTTL) {}

  void Authorize(http::Context& c);
  void GetSession(http::Context& c);
  void SessionLogin(http::Context& c);
  // The second step of a sign-in (a code, a recovery code or a passkey), the
  // options of its passkey, and an enrolling step's authenticator app.
  void SessionSecondFactor(http::Context& c);
  void SessionSecondFactorPasskey(http::Context& c);
  void SessionEnrolTOTP(http::Context& c);
  // Passwordless sign-in with a passkey: its options, and the sign-in.
  void SessionPasskeyOptions(http::Context& c);
  void SessionPasskeyLogin(http::Context& c);
  void SessionAttach(http::Context& c);
  void SessionApprove(http::Context& c);
  // Goes on as the user of the browser's sign-in session ("Continue as").
  void SessionContinue(http::Context& c);
  // "Not you?": ends the browser's sign-in session.
  void SessionSignOut(http::Context& c);
  // In front of the routes that change a session: a request that names
  // another origin than the front-end's is 403 access_denied. (Browsers
  // name the origin of every such request; other callers send none.)
  void RequireFrontendOrigin(http::Context& c);
  // The name and start page of an active client, for the front-end's error
  // page; 404 for none.
  void ClientPage(http::Context& c);
  void Token(http::Context& c);
  void Revoke(http::Context& c);

 private:
  // The browser a sign-in comes from: its sign-in cookie, address and
  // User-Agent.
  services::Browser browserOf(const http::Context& c) const;
  // A finished step of a sign-in: the cookie of the browser's new sign-in
  // session, when one started, and the answer.
  void signedIn(http::Context& c, const services::Service::SignInResult& result) const;
  // A failed authorization answered to a browser's navigation: the
  // front-end's error page, which names the client when there is one.
  void errorPage(http::Context& c, const Error& err, const std::string& clientID);

  std::shared_ptr<services::Service> svc_;
  std::string frontendURL_;
  SigninCookie cookie_;
};

std::shared_ptr<OAuthHandler> NewOAuthHandler(std::shared_ptr<services::Service> svc, std::string frontendURL,
                                              std::chrono::nanoseconds signinTTL = std::chrono::hours(24 * 7));

// Writes err in the OAuth error form: {"error","error_description"} with its
// status, and WWW-Authenticate: Basic realm="oauth" for invalid_client.
void oauthErrorJSON(http::Context& c, const Error& err);

// Writes {"error","error_description"} with status, never to be cached: the
// answer of the endpoints that speak the OAuth error form themselves.
void writeOAuthError(http::Context& c, int status, std::string_view code, std::string_view description);

// Basic credentials first (as decoded, then form-decoded when that does not
// authenticate is the Service's business), else the form's client_id and
// client_secret.
services::ClientAuth extractClientAuth(const http::Context& c);

}  // namespace latchkey::handlers
