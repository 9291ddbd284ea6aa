// Refuses a request whose path parameters cannot be stored as text (a NUL
// byte, malformed UTF-8): attaches ErrBadRequest and aborts. For routes whose
// parameters are written or matched as text, such as position codes.
#pragma once

#include "http/context.h"

namespace latchkey::middleware {

void StorablePathParams(http::Context& c);

}  // namespace latchkey::middleware
