#include "middleware/admin.h"

#include "models/api_error.h"

namespace latchkey::middleware {

namespace {

bool refuseThirdParty(http::Context& c) {
  if (c.client_trusted.value_or(false)) return false;
  c.AttachError(models::ErrForbidden);
  c.Abort();
  return true;
}

}  // namespace

void FirstPartyOnly(http::Context& c) {
  if (!refuseThirdParty(c)) c.Next();
}

void AdminOnly(http::Context& c) {
  // An administrator's power reaches only first-party applications: a token
  // that a third-party application obtained through a consent page, or
  // without one, never changes roles.
  if (refuseThirdParty(c)) return;
  if (c.is_admin.value_or(false)) {
    c.Next();
    return;
  }
  c.AttachError(models::WithMessage(models::ErrForbidden, "Admin role required"));
  c.Abort();
}

}  // namespace latchkey::middleware
