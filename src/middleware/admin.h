// Admits only requests whose bearer token came from a trusted client
// (client_trusted) and whose is_admin value is true; otherwise attaches
// ErrForbidden (with "Admin role required" for a user who is no
// administrator) and aborts.
#pragma once

#include "http/context.h"

namespace latchkey::middleware {

void AdminOnly(http::Context& c);

// Admits only requests whose bearer token came from a trusted client:
// what guards an account (its second factors) is changed from the
// service's own pages, never by a third-party application. Otherwise
// attaches ErrForbidden and aborts.
void FirstPartyOnly(http::Context& c);

}  // namespace latchkey::middleware
