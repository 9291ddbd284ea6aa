// Rate-limit middlewares: they set X-RateLimit-Limit and X-RateLimit-Remaining
// on every answer and refuse with 429 and Retry-After (written directly, not
// attached).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/client_ip.h"
#include "http/context.h"
#include "metrics/registry.h"
#include "services/ratelimiter.h"

namespace latchkey::middleware {

using KeyFunc = std::function<std::string(const http::Context&)>;

// refusals, when given, counts the requests refused.
http::HandlerFunc RateLimit(std::shared_ptr<services::RateLimiter> limiter, services::RateLimitConfig config,
                            KeyFunc key, metrics::Counter* refusals = nullptr);
// The sign-in limit: only refused credentials count (the handler says so
// with Context::credentials_refused), per client address (address_key, say
// LoginKeyFn) and per account (AccountKey of the body's "email"), each
// against config.
http::HandlerFunc SignInLimit(std::shared_ptr<services::RateLimiter> limiter, services::RateLimitConfig config,
                              KeyFunc address_key, metrics::Counter* refusals = nullptr);
// "login:" and the client's address block (http::AddressBlock), IPv6
// clients counted by their first ipv6_prefix bits.
KeyFunc LoginKeyFn(int ipv6_prefix);
// prefix, ":" and the client's address block.
KeyFunc IPKeyFn(std::string prefix, int ipv6_prefix);
// "login_account:" and the SHA-256 digest of the e-mail with its ASCII
// letters in lower case, so that no address is kept in the clear and every
// spelling of one address counts alike.
std::string AccountKey(std::string_view email);
// Decimal text; zero and negatives give "0".
std::string itoa(long long n);

}  // namespace latchkey::middleware
