// Rate-limit middlewares: they set X-RateLimit-Limit and X-RateLimit-Remaining
// on every answer and refuse with 429 and Retry-After (written directly, not
// attached).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/client_ip.h"
#include "http/context.h"
#include "metrics/registry.h"
#include "services/ratelimiter.h"

namespace latchkey::middleware {

using KeyFunc = std::function<std::string(const http::Context&)>;

// refusals, when given, counts the requests refused.
http::HandlerFunc RateLimit(std::shared_ptr<services::RateLimiter> limiter, services::RateLimitConfig config,
                            KeyFunc key, metrics::Counter* refusals = nullptr);
// Every request counted under each of keys (empty keys are left out),
// refused when any of them is over config.
http::HandlerFunc RateLimitAll(std::shared_ptr<services::RateLimiter> limiter, services::RateLimitConfig config,
                               std::vector<KeyFunc> keys, metrics::Counter* refusals = nullptr);
// The sign-in limit: only refused credentials count (the handler says so
// with Context::credentials_refused), per client address (address_key, say
// LoginKeyFn) and per account (AccountKey of account_email: by default the
// body's "email"), each against config.
http::HandlerFunc SignInLimit(std::shared_ptr<services::RateLimiter> limiter, services::RateLimitConfig config,
                              KeyFunc address_key, metrics::Counter* refusals = nullptr,
                              KeyFunc account_email = nullptr);
// The address of the account the bearer check found (for the routes where
// a signed-in user gives the password again); empty without one.
std::string CallerEmail(const http::Context& c);
// The body's "email"; empty when it has none.
std::string BodyEmail(const http::Context& c);
// "login:" and the client's address block (http::AddressBlock), IPv6
// clients counted by their first ipv6_prefix bits.
KeyFunc LoginKeyFn(int ipv6_prefix);
// prefix, ":" and the client's address block.
KeyFunc IPKeyFn(std::string prefix, int ipv6_prefix);
// The sign-in limit's key of an account (services::LoginAccountKey).
std::string AccountKey(std::string_view email);
// prefix, ":" and the AccountKey of the body's "email"; empty without one.
KeyFunc BodyAccountKeyFn(std::string prefix);
// prefix, ":" and the caller's account id.
KeyFunc CallerKeyFn(std::string prefix);
// Decimal text; zero and negatives give "0".
std::string itoa(long long n);

}  // namespace latchkey::middleware
