// Registration by trusted clients, the JSON refresh endpoint and the caller's
// own profile. Failures are attached to the request for errorMiddleware.
#pragma once

#include <memory>

#include "http/context.h"
#include "services/account_links.h"
#include "services/service.h"

namespace latchkey::handlers {

class AuthHandler {
 public:
  // links, when given, sends new accounts their verification mail and
  // checks the current password of a password change.
  explicit AuthHandler(std::shared_ptr<services::Service> svc, std::shared_ptr<services::AccountLinks> links = nullptr)
      : svc_(std::move(svc)), links_(std::move(links)) {}

  void Register(http::Context& c);
  void Refresh(http::Context& c);
  void Profile(http::Context& c);
  void UpdateProfile(http::Context& c);
  void DeleteProfile(http::Context& c);

 private:
  std::shared_ptr<services::Service> svc_;
  std::shared_ptr<services::AccountLinks> links_;
};

std::shared_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<services::Service> svc,
                                            std::shared_ptr<services::AccountLinks> links = nullptr);

}  // namespace latchkey::handlers
