// The account's links and its own page's needs: password reset, address
// verification and change, password change and the list of sign-in
// sessions. Failures are attached to the request for errorMiddleware; a
// wrong current password also marks the request's credentials refused, so
// the sign-in limit counts it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "handlers/signin_cookie.h"
#include "http/context.h"
#include "services/account_links.h"
#include "services/signin_sessions.h"

namespace latchkey::handlers {

class AccountHandler {
 public:
  AccountHandler(std::shared_ptr<services::AccountLinks> links, std::shared_ptr<services::SigninSessions> signins)
      : links_(std::move(links)), signins_(std::move(signins)) {}

  void RequestPasswordReset(http::Context& c);  // POST /api/v1/account/password-reset
  void ConfirmPasswordReset(http::Context& c);  // POST /api/v1/account/password-reset/confirm
  void VerifyEmail(http::Context& c);           // POST /api/v1/account/verify-email
  void ResendVerification(http::Context& c);    // POST /api/v1/me/verify-email
  void ChangeEmail(http::Context& c);           // POST /api/v1/me/email
  void ChangePassword(http::Context& c);        // PUT /api/v1/me/password
  void ListSessions(http::Context& c);          // GET /api/v1/me/sessions
  void EndSession(http::Context& c);            // DELETE /api/v1/me/sessions/:id
  void EndOtherSessions(http::Context& c);      // DELETE /api/v1/me/sessions

 private:
  // The caller's own sign-in session, the one whose cookie the request
  // carries; the nil UUID without one.
  UUID currentSession(const http::Context& c, const UUID& user);

  std::shared_ptr<services::AccountLinks> links_;
  std::shared_ptr<services::SigninSessions> signins_;
};

// At most 80 characters of a user agent, cut between characters.
std::string ShortUserAgent(std::string_view agent);

}  // namespace latchkey::handlers
