#include "handlers/consent_handler.h"

#include <utility>

#include "handlers/caller.h"
#include "models/records.h"

namespace latchkey::handlers {

void ConsentHandler::GetUserConsents(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto consents = svc_->GetUserConsents(*id);
  if (!consents) return c.AttachError(consents.error());
  // The store's list as it comes: no standing consent renders as null.
  c.JSON(200, models::ToJSON(*consents));
}

void ConsentHandler::RevokeAppAccess(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  if (Error err = svc_->RevokeConsent(*id, c.Param("clientId"))) return c.AttachError(std::move(err));
  c.Status(204);
}

std::shared_ptr<ConsentHandler> NewConsentHandler(std::shared_ptr<services::Service> svc) {
  return std::make_shared<ConsentHandler>(std::move(svc));
}

}  // namespace latchkey::handlers
