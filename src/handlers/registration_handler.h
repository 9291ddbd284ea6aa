// Client registration for clients that register themselves (POST
// /oauth/register) and their management of it (GET, PUT, DELETE
// /oauth/register/:clientId with the registration access token as a bearer
// token). Answers and errors are JSON in the registration form:
// {"error":…,"error_description":…}.
#pragma once

#include <memory>

#include "http/context.h"
#include "services/service.h"

namespace latchkey::handlers {

class RegistrationHandler {
 public:
  // needsToken: registration takes an initial access token (the "token"
  // mode); otherwise anyone may register (the "open" mode).
  RegistrationHandler(std::shared_ptr<services::Service> svc, bool needsToken)
      : svc_(std::move(svc)), needsToken_(needsToken) {}

  void Register(http::Context& c);
  void Read(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);

 private:
  std::shared_ptr<services::Service> svc_;
  bool needsToken_;
};

}  // namespace latchkey::handlers
