// The OpenID Connect endpoints beside the OAuth ones: the UserInfo endpoint,
// which answers the claims of an access token's openid grant to its bearer,
// and signing out at a client's request (the end-session endpoint with the
// front-end's confirmation).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "handlers/signin_cookie.h"
#include "http/context.h"
#include "services/service.h"

namespace latchkey::handlers {

class OpenIDHandler {
 public:
  // frontendURL: where the sign-out confirmation page is; signinTTL as the
  // sign-in session cookie's.
  OpenIDHandler(std::shared_ptr<services::Service> svc, std::string frontendURL, std::chrono::nanoseconds signinTTL)
      : svc_(std::move(svc)), frontendURL_(std::move(frontendURL)), cookie_(frontendURL_, signinTTL) {}

  // GET or POST; the access token as a bearer header or (POST) the form's
  // access_token, never both. Failures are bearer challenges: 401 without or
  // with a bad token, 403 for a token without the openid scope.
  void UserInfo(http::Context& c);

  // GET or POST (a form): id_token_hint, client_id, post_logout_redirect_uri
  // and state. With a hint that names the browser's signed-in user the
  // sign-in ends at once; otherwise the browser goes to the front-end's
  // confirmation (FRONTEND_URL/signout with the checked request). Then back
  // to post_logout_redirect_uri (registered for the client) with state, or
  // to the front-end's "signed out". A request that cannot be followed is
  // 400 invalid_request and goes nowhere.
  void Logout(http::Context& c);
  // The confirmation's POST, JSON {client_id, post_logout_redirect_uri,
  // state}: ends the browser's sign-in and answers {"redirect_url"} (empty:
  // stay on the page).
  void SessionLogout(http::Context& c);

 private:
  // Ends the sign-in the cookie names; false when the hint names another user.
  Result<bool> endSignin(http::Context& c, const services::LogoutTarget& target);

  std::shared_ptr<services::Service> svc_;
  std::string frontendURL_;
  SigninCookie cookie_;
};

}  // namespace latchkey::handlers
