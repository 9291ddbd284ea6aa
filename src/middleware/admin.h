// Admits only requests whose is_admin value is true; otherwise attaches
// ErrForbidden with "Admin role required" and aborts.
#pragma once

#include "http/context.h"

namespace latchkey::middleware {

void AdminOnly(http::Context& c);

}  // namespace latchkey::middleware
