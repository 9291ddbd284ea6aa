// Turns the last attached error into the response once the chain has run,
// unless a response was written already: an APIError record answers with its
// status and JSON form, anything else with 500 and ErrInternal's form.
#pragma once

#include "http/context.h"

namespace latchkey::middleware {

http::HandlerFunc errorMiddleware();

// The HTTP layer's own middlewares: the plain-text access log on standard
// output, and panic recovery (500 with an empty body when nothing was written,
// the failure reported on standard error).
http::HandlerFunc AccessLogMiddleware();
http::HandlerFunc RecoveryMiddleware();

}  // namespace latchkey::middleware
