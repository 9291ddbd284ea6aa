// The caller's standing consents: listing and revocation.
#pragma once

#include <memory>

#include "http/context.h"
#include "services/service.h"

namespace latchkey::handlers {

class ConsentHandler {
 public:
  explicit ConsentHandler(std::shared_ptr<services::Service> svc) : svc_(std::move(svc)) {}

  void GetUserConsents(http::Context& c);
  void RevokeAppAccess(http::Context& c);

 private:
  std::shared_ptr<services::Service> svc_;
};

std::shared_ptr<ConsentHandler> NewConsentHandler(std::shared_ptr<services::Service> svc);

}  // namespace latchkey::handlers
