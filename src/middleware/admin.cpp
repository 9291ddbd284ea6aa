#include "middleware/admin.h"

#include "models/api_error.h"

namespace latchkey::middleware {

void AdminOnly(http::Context& c) {
  // An administrator's power reaches only first-party applications: a token
  // that a third-party application obtained through a consent page, or
  // without one, never changes roles.
  if (!c.client_trusted.value_or(false)) {
    c.AttachError(models::ErrForbidden);
    c.Abort();
    return;
  }
  if (c.is_admin.value_or(false)) {
    c.Next();
    return;
  }
  c.AttachError(models::WithMessage(models::ErrForbidden, "Admin role required"));
  c.Abort();
}

}  // namespace latchkey::middleware
