// Rate-limit middleware: sets X-RateLimit-Limit and X-RateLimit-Remaining on
// every answer and refuses with 429 (written directly, not attached).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/context.h"
#include "metrics/registry.h"
#include "services/ratelimiter.h"

namespace latchkey::middleware {

using KeyFunc = std::function<std::string(const http::Context&)>;

// refusals, when given, counts the requests refused.
http::HandlerFunc RateLimit(std::shared_ptr<services::RateLimiter> limiter, services::RateLimitConfig config,
                            KeyFunc key, metrics::Counter* refusals = nullptr);
std::string LoginKeyFn(const http::Context& c);
KeyFunc IPKeyFn(std::string prefix);
// Decimal text; zero and negatives give "0".
std::string itoa(long long n);

}  // namespace latchkey::middleware
