// Admits only requests whose bearer token came from a trusted client
// (client_trusted) and whose is_admin value is true; otherwise attaches
// ErrForbidden (with "Admin role required" for a user who is no
// administrator) and aborts.
#pragma once

#include "http/context.h"

namespace latchkey::middleware {

void AdminOnly(http::Context& c);

}  // namespace latchkey::middleware
