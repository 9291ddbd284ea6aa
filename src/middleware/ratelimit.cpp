#include "middleware/ratelimit.h"

#include "models/api_error.h"

namespace latchkey::middleware {

http::HandlerFunc RateLimit(std::shared_ptr<services::RateLimiter> limiter, services::RateLimitConfig config,
                            KeyFunc key, metrics::Counter* refusals) {
  return [limiter = std::move(limiter), config, key = std::move(key), refusals](http::Context& c) {
    const services::RateDecision decision = limiter->Allow(key(c), config);
    // Set before the handler runs so that every answer of the route carries
    // them, error answers included.
    c.SetHeader("X-RateLimit-Limit", itoa(config.Max));
    c.SetHeader("X-RateLimit-Remaining", itoa(decision.remaining));
    if (!decision.allowed) {
      // Written here rather than attached: a refusal is not a failure of the
      // request, so the request log shows no error for it.
      if (refusals != nullptr) refusals->Inc();
      c.JSONText(429, models::ErrTooManyRequests->JSON());
      c.Abort();
      return;
    }
    c.Next();
  };
}

KeyFunc LoginKeyFn(int ipv6_prefix) { return IPKeyFn("login", ipv6_prefix); }

KeyFunc IPKeyFn(std::string prefix, int ipv6_prefix) {
  return [prefix = std::move(prefix), ipv6_prefix](const http::Context& c) {
    return prefix + ":" + http::AddressBlock(c.ClientIP(), ipv6_prefix);
  };
}

std::string itoa(long long n) { return n <= 0 ? "0" : std::to_string(n); }

}  // namespace latchkey::middleware
