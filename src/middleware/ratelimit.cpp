#include "middleware/ratelimit.h"

#include "models/api_error.h"
#include "models/inputs.h"
#include "services/helpers.h"

namespace latchkey::middleware {
namespace {

// Sets the headers and, for a refusal, answers 429 and stops the chain.
// Returns whether the request may go on. The headers are set before the
// handler runs so that every answer of the route carries them, error answers
// included.
bool admit(http::Context& c, const services::RateLimitConfig& config, const services::RateDecision& decision,
           metrics::Counter* refusals) {
  c.SetHeader("X-RateLimit-Limit", itoa(config.Max));
  c.SetHeader("X-RateLimit-Remaining", itoa(decision.remaining));
  if (decision.allowed) return true;
  // Written here rather than attached: a refusal is not a failure of the
  // request, so the request log shows no error for it.
  if (refusals != nullptr) refusals->Inc();
  c.SetHeader("Retry-After", itoa(decision.retry_after.count()));
  c.JSONText(429, models::ErrTooManyRequests->JSON());
  c.Abort();
  return false;
}

}  // namespace

std::string BodyEmail(const http::Context& c) {
  auto o = models::ParseJSONObject(c.Body());
  if (!o) return "";
  auto email = models::GetString(*o, "email");
  if (!email || !*email) return "";
  return std::move(**email);
}

std::string CallerEmail(const http::Context& c) {
  const auto* user = c.Caller<models::User>();
  return user == nullptr ? "" : user->Email;
}

http::HandlerFunc RateLimitAll(std::shared_ptr<services::RateLimiter> limiter, services::RateLimitConfig config,
                               std::vector<KeyFunc> keys, metrics::Counter* refusals) {
  return [limiter = std::move(limiter), config, keys = std::move(keys), refusals](http::Context& c) {
    services::RateDecision worst{true, config.Max, {}};
    for (const auto& key : keys) {
      const std::string k = key(c);
      if (k.empty()) continue;
      const services::RateDecision d = limiter->Allow(k, config);
      if (!d.allowed && (worst.allowed || d.retry_after > worst.retry_after)) worst = d;
      if (worst.allowed && d.remaining < worst.remaining) worst.remaining = d.remaining;
    }
    if (admit(c, config, worst, refusals)) c.Next();
  };
}

http::HandlerFunc RateLimit(std::shared_ptr<services::RateLimiter> limiter, services::RateLimitConfig config,
                            KeyFunc key, metrics::Counter* refusals) {
  return [limiter = std::move(limiter), config, key = std::move(key), refusals](http::Context& c) {
    if (admit(c, config, limiter->Allow(key(c), config), refusals)) c.Next();
  };
}

http::HandlerFunc SignInLimit(std::shared_ptr<services::RateLimiter> limiter, services::RateLimitConfig config,
                              KeyFunc address_key, metrics::Counter* refusals, KeyFunc account_email) {
  if (!account_email) account_email = BodyEmail;
  return [limiter = std::move(limiter), config, address_key = std::move(address_key), refusals,
          account_email = std::move(account_email)](http::Context& c) {
    // Guesses from many addresses at one account are slowed by the account's
    // key, guesses at many accounts from one address by the address's.
    std::vector<std::string> keys{address_key(c)};
    if (std::string email = account_email(c); !email.empty()) keys.push_back(AccountKey(email));
    const services::RateDecision decision = limiter->CheckFailures(keys, config);
    if (!admit(c, config, decision, refusals)) return;
    c.Next();
    if (!c.credentials_refused) return;
    limiter->CountFailure(keys, config);
    // The answer is still unsent: it tells what is left after this failure.
    c.SetHeader("X-RateLimit-Remaining", itoa(decision.remaining - 1));
  };
}

KeyFunc LoginKeyFn(int ipv6_prefix) { return IPKeyFn("login", ipv6_prefix); }

KeyFunc IPKeyFn(std::string prefix, int ipv6_prefix) {
  return [prefix = std::move(prefix), ipv6_prefix](const http::Context& c) {
    return prefix + ":" + http::AddressBlock(c.ClientIP(), ipv6_prefix);
  };
}

std::string AccountKey(std::string_view email) { return services::LoginAccountKey(email); }

KeyFunc BodyAccountKeyFn(std::string prefix) {
  return [prefix = std::move(prefix)](const http::Context& c) {
    std::string email = BodyEmail(c);
    return email.empty() ? std::string() : prefix + ":" + AccountKey(email);
  };
}

KeyFunc CallerKeyFn(std::string prefix) {
  return [prefix = std::move(prefix)](const http::Context& c) {
    const auto* user = c.Caller<models::User>();
    return user == nullptr ? std::string() : prefix + ":" + ToString(user->ID);
  };
}

std::string itoa(long long n) { return n <= 0 ? "0" : std::to_string(n); }

}  // namespace latchkey::middleware
