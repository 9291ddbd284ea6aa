#include "middleware/admin.h"

#include "models/api_error.h"

namespace latchkey::middleware {

void AdminOnly(http::Context& c) {
  if (c.is_admin.value_or(false)) {
    c.Next();
    return;
  }
  c.AttachError(models::WithMessage(models::ErrForbidden, "Admin role required"));
  c.Abort();
}

}  // namespace latchkey::middleware
