// The /oauth endpoints of the authorization-code flow. They read query, form
// or JSON parameters and answer failures themselves in the OAuth error form.
#pragma once

#include <memory>
#include <string>

#include "http/context.h"
#include "services/service.h"

namespace latchkey::handlers {

class OAuthHandler {
 public:
  OAuthHandler(std::shared_ptr<services::Service> svc, std::string frontendURL)
      : svc_(std::move(svc)), frontendURL_(std::move(frontendURL)) {}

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
  void Token(http::Context& c);
  void Revoke(http::Context& c);

 private:
  std::shared_ptr<services::Service> svc_;
  std::string frontendURL_;
};

std::shared_ptr<OAuthHandler> NewOAuthHandler(std::shared_ptr<services::Service> svc, std::string frontendURL);

// Writes err in the OAuth error form: {"error","error_description"} with its
// status, and WWW-Authenticate: Basic realm="oauth" for invalid_client.
void oauthErrorJSON(http::Context& c, const Error& err);

// Basic credentials first (as decoded, then form-decoded when that does not
// authenticate is the Service's business), else the form's client_id and
// client_secret.
services::ClientAuth extractClientAuth(const http::Context& c);

}  // namespace latchkey::handlers
