// What the bearer check in front of a route tells its handler about the
// caller.
#pragma once

#include <optional>

#include "http/context.h"
#include "util/uuid.h"

namespace latchkey::handlers {

// The caller's account id. Every route of the account and administration
// API has the bearer check in front, which sets it; its absence means the
// chain was built wrongly, and the request is refused (ErrUnauthorized is
// attached) rather than served for nobody.
std::optional<UUID> CallerID(http::Context& c);

}  // namespace latchkey::handlers
