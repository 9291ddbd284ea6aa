#include "handlers/caller.h"

#include "models/api_error.h"

namespace latchkey::handlers {

std::optional<UUID> CallerID(http::Context& c) {
  if (!c.user_id) c.AttachError(models::ErrUnauthorized);
  return c.user_id;
}

}  // namespace latchkey::handlers
