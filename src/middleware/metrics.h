// Counts every request that runs the middleware chain, by route pattern
// ("/oauth/session/:token", never the raw path; "unmatched" for requests that
// found no route), method and status class, times it into a histogram per
// route and method, and keeps the number of requests in the chain.
#pragma once

#include <memory>

#include "http/context.h"
#include "metrics/registry.h"

namespace latchkey::middleware {

http::HandlerFunc MetricsMiddleware(std::shared_ptr<metrics::Registry> registry);

}  // namespace latchkey::middleware
