#include "handlers/consent_handler.h"

#include <utility>

#include "models/api_error.h"
#include "models/records.h"

namespace latchkey::handlers {

void ConsentHandler::GetUserConsents(http::Context& c) {
  if (!c.user_id) return c.AttachError(models::ErrUnauthorized);

  auto consents = svc_->GetUserConsents(*c.user_id);
  if (!consents) return c.AttachError(consents.error());
  // The store's list as it comes: no standing consent renders as null.
  c.JSON(200, models::ToJSON(*consents));
}

void ConsentHandler::RevokeAppAccess(http::Context& c) {
  if (!c.user_id) return c.AttachError(models::ErrUnauthorized);

  if (Error err = svc_->RevokeConsent(*c.user_id, c.Param("clientId"))) return c.AttachError(std::move(err));
  c.Status(204);
}

std::shared_ptr<ConsentHandler> NewConsentHandler(std::shared_ptr<services::Service> svc) {
  return std::make_shared<ConsentHandler>(std::move(svc));
}

}  // namespace latchkey::handlers
