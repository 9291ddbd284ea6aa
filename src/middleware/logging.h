// One JSON line per request on the standard log: request id, method, path,
// status, duration in nanoseconds, user, client address, user agent and the
// attached errors.
#pragma once

#include <string>

#include "http/context.h"

namespace latchkey::middleware {

http::HandlerFunc LoggingMiddleware();

// The JSON text of one request log entry with "<", ">", "&" escaped as \u003c,
// \u003e, \u0026 and invalid UTF-8 replaced by U+FFFD.
std::string EncodeLogEntry(const http::Context& c, long long duration_ns);

}  // namespace latchkey::middleware
