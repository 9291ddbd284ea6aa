// The OpenID Connect endpoints beside the OAuth ones: the UserInfo endpoint,
// which answers the claims of an access token's openid grant to its bearer.
#pragma once

#include <memory>

#include "http/context.h"
#include "services/service.h"

namespace latchkey::handlers {

class OpenIDHandler {
 public:
  explicit OpenIDHandler(std::shared_ptr<services::Service> svc) : svc_(std::move(svc)) {}

  // GET or POST; the access token as a bearer header or (POST) the form's
  // access_token, never both. Failures are bearer challenges: 401 without or
  // with a bad token, 403 for a token without the openid scope.
  void UserInfo(http::Context& c);

 private:
  std::shared_ptr<services::Service> svc_;
};

}  // namespace latchkey::handlers
