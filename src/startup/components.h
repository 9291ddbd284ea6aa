// The object graph of the service, built in one place: the repositories over
// one PostgreSQL pool, the Service, the rate limiter, the handlers and the
// metrics registry they all report to. The binary, the in-process test app
// and the HTTP fuzz target build it with NewComponents, so each of them
// serves what the others serve.
//
//   Components parts = NewComponents(pool, redis, ComponentOptionsFor(conf));
//   auto router = NewRouter(parts, {conf.OAuth.IssuerURL, conf.OAuth.DynamicRegistration});
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "db/pg.h"
#include "db/redis.h"
#include "handlers/account_handler.h"
#include "handlers/auth_handler.h"
#include "handlers/clients_handler.h"
#include "handlers/consent_handler.h"
#include "handlers/device_handler.h"
#include "handlers/jwks_handler.h"
#include "handlers/oauth_handler.h"
#include "handlers/openid_handler.h"
#include "handlers/ops_handler.h"
#include "handlers/positions_handler.h"
#include "handlers/second_factor_handler.h"
#include "metrics/registry.h"
#include "repositories/oauth_repository.h"
#include "repositories/openid_repository.h"
#include "repositories/position_repository.h"
#include "repositories/second_factor_repository.h"
#include "repositories/user_repository.h"
#include "services/key_ring.h"
#include "services/mailer.h"
#include "services/outbox.h"
#include "services/ratelimiter.h"
#include "services/second_factors.h"
#include "services/service.h"
#include "services/signin_sessions.h"
#include "util/secret_box.h"

namespace latchkey::startup {

struct ComponentOptions {
  services::TokenConfig tokens;
  std::chrono::nanoseconds client_auth_cache_ttl{};           // as CLIENT_AUTH_CACHE_TTL
  std::string frontend_url;                                   // as FRONTEND_URL
  int rate_limit_ipv6_prefix = services::kDefaultIPv6Prefix;  // as RATE_LIMIT_IPV6_PREFIX
  // The key that seals the signing keys (KEY_ENCRYPTION_KEY): without it
  // there are none.
  std::optional<SecretBox> key_box;
  // With a key box too, the service is an OpenID provider for this issuer.
  std::string issuer_url;                     // as ISSUER_URL
  services::KeyTimings key_timings;           // as SIGNING_KEY_PUBLISH_AHEAD, SIGNING_KEY_ROTATION, ID_TOKEN_TTL
  services::SigninSessionTimes signin_times;  // as SSO_SESSION_TTL, SSO_IDLE_TIMEOUT
  // With a key box, messages go through the outbox; with mail settings too
  // (SMTP_URL), mails are among them.
  std::optional<services::MailerOptions> mail;
  services::OutboxOptions outbox;
  // The passkeys' relying party (WEBAUTHN_RP_ID and the front-end's origin);
  // empty, both follow frontend_url.
  services::webauthn::RelyingParty webauthn_rp;
  config::SecondFactorPolicy second_factor_policy = config::SecondFactorPolicy::kOff;  // as REQUIRE_SECOND_FACTOR
  std::chrono::nanoseconds password_reset_ttl{std::chrono::minutes(30)};               // as PASSWORD_RESET_TTL
  std::chrono::nanoseconds email_verify_ttl{std::chrono::hours(48)};                   // as EMAIL_VERIFY_TTL
};

// The options the settings ask for.
ComponentOptions ComponentOptionsFor(const config::Conf& conf);

struct Components {
  std::shared_ptr<db::PgPool> pool;
  std::shared_ptr<db::RedisClient> redis;
  // Holds the build, pool and bcrypt figures and everything the Service and
  // the routes count.
  std::shared_ptr<metrics::Registry> metrics;
  std::shared_ptr<repositories::UserRepository> users;
  std::shared_ptr<repositories::OAuthRepository> oauth;
  std::shared_ptr<repositories::PositionRepository> positions;
  std::shared_ptr<services::SigninSessions> signins;
  std::shared_ptr<services::Service> service;
  std::shared_ptr<services::RateLimiter> limiter;
  std::shared_ptr<services::KeyRing> keys;        // null without a key box
  std::shared_ptr<services::IDTokens> id_tokens;  // null unless an OpenID provider
  // The outbox (null without a key box) and its mail kind (null without
  // mail settings). Whoever runs the service starts the outbox's sender.
  std::shared_ptr<services::Outbox> outbox;
  std::shared_ptr<services::Mailer> mailer;
  std::shared_ptr<repositories::SecondFactorRepository> second_factor_repo;
  std::shared_ptr<services::SecondFactors> second_factors;
  std::shared_ptr<services::AccountLinks> account_links;
  // Set once a stop begins; readiness fails from then on.
  std::shared_ptr<std::atomic<bool>> stopping;

  std::shared_ptr<handlers::AuthHandler> auth_handler;
  std::shared_ptr<handlers::AccountHandler> account_handler;
  std::shared_ptr<handlers::OAuthHandler> oauth_handler;
  std::shared_ptr<handlers::DeviceHandler> device_handler;
  std::shared_ptr<handlers::ConsentHandler> consent_handler;
  std::shared_ptr<handlers::PositionsHandler> positions_handler;
  std::shared_ptr<handlers::ClientsHandler> clients_handler;
  std::shared_ptr<handlers::OpsHandler> ops_handler;
  std::shared_ptr<handlers::SecondFactorHandler> second_factor_handler;
  std::shared_ptr<handlers::JWKSHandler> jwks_handler;      // null without keys
  std::shared_ptr<handlers::OpenIDHandler> openid_handler;  // null unless an OpenID provider
};

// Builds the graph over the two store clients. Nothing is contacted.
Components NewComponents(std::shared_ptr<db::PgPool> pool, std::shared_ptr<db::RedisClient> redis,
                         const ComponentOptions& options);

}  // namespace latchkey::startup
