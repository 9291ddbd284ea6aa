// The device authorization grant's endpoints: the device's request
// (POST /oauth/device_authorization, answered in the OAuth form) and the two
// calls of the device page (GET /oauth/device/request, POST
// /oauth/device/decide), which the user makes on another screen. The device
// polls the token endpoint (OAuthHandler::Token).
#pragma once

#include <memory>
#include <string>

#include "http/context.h"
#include "services/service.h"

namespace latchkey::handlers {

class DeviceHandler {
 public:
  DeviceHandler(std::shared_ptr<services::Service> svc, std::string frontendURL)
      : svc_(std::move(svc)), frontendURL_(std::move(frontendURL)) {}

  // Client credentials as at the token endpoint, and scope.
  void Authorize(http::Context& c);
  // ?user_code=: which application asks for what, and who the browser's
  // sign-in session signs in ("signed_in"). A code under which no request
  // waits is refused and counted as a failure of the caller's address.
  void Request(http::Context& c);
  // {"user_code","email","password","allow"} and, for an account with a
  // second factor, "code": the user signs in and decides. Without e-mail and
  // password, {"user_code","allow"} decides for the user of the browser's
  // sign-in session (403 login_required when it is no longer live).
  void Decide(http::Context& c);

 private:
  std::shared_ptr<services::Service> svc_;
  std::string frontendURL_;
};

}  // namespace latchkey::handlers
