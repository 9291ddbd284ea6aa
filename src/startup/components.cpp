/*
 * Turns settings into options, then wires the long-lived objects together from those options and
 * two store clients. ComponentOptionsFor copies and converts the settings; NewComponents builds
 * each object after the ones it takes, passing them on as shared pointers. Two options decide how
 * much exists: the key box gates the signing keys and the outbox, and an issuer on top of it gates
 * ID tokens and the OpenID handler. Parts left out stay null, and later steps test for that or
 * pass the null on.
 */
#include "startup/components.h"

#include <functional>
#include <utility>

#include "db/pool_stats.h"
#include "repositories/signing_key_repository.h"
#include "services/backchannel_logout.h"
#include "services/helpers.h"
#include "util/web_address.h"

namespace latchkey::startup {
namespace {

// The figures read when metrics are scraped: the build, bcrypt and both pools.
void registerProcessMetrics(metrics::Registry& registry, const std::shared_ptr<db::PgPool>& pool,
                            const std::shared_ptr<db::RedisClient>& redis) {
  // The value is constant because the information is in the version label.
  registry.NewReadout("latchkey_build_info", "The running build; always 1.", metrics::Registry::Kind::kGauge,
                      {"version"}, {{{LATCHKEY_VERSION}, [] { return 1.0; }}});
  registry.AddHistogram("latchkey_bcrypt_verification_duration_seconds",
                        "Time spent verifying passwords and client secrets with bcrypt.",
                        services::BcryptVerifyDurations());
  // Registers the same five figures for either store. The store name goes into the metric name, so
  // "redis" gives latchkey_redis_pool_open_connections.
  auto pool_figures = [&registry](const std::string& store, std::function<db::PoolStats()> stats) {
    using Kind = metrics::Registry::Kind;
    // Turns a field selector into a callback that takes a fresh Stats() on each call. Two figures
    // of one scrape therefore come from separate snapshots and may disagree slightly. Both
    // captures are by value, since the callbacks outlive this function.
    auto read = [stats](auto field) { return [stats, field] { return static_cast<double>(field(stats())); }; };
    const std::string prefix = "latchkey_" + store + "_pool_";
    registry.NewReadout(prefix + "max_connections", "Most connections the " + store + " pool opens.", Kind::kGauge, {},
                        {{{}, read([](const db::PoolStats& s) { return s.max; })}});
    registry.NewReadout(prefix + "open_connections", "Connections of the " + store + " pool open now.", Kind::kGauge,
                        {}, {{{}, read([](const db::PoolStats& s) { return s.open; })}});
    // Derived, not counted: with 5 open and 2 idle, 3 are in use. A connection still being opened
    // counts as open but not idle, so it falls in here.
    registry.NewReadout(prefix + "in_use_connections",
                        "Connections of the " + store + " pool lent out or being opened now.", Kind::kGauge, {},
                        {{{}, read([](const db::PoolStats& s) { return s.open - s.idle; })}});
    registry.NewReadout(prefix + "waiting_callers", "Callers waiting for a connection of the " + store + " pool.",
                        Kind::kGauge, {}, {{{}, read([](const db::PoolStats& s) { return s.waiting; })}});
    registry.NewReadout(prefix + "connect_failures_total", "Connection attempts of the " + store + " pool that failed.",
                        Kind::kCounter, {}, {{{}, read([](const db::PoolStats& s) { return s.connect_failures; })}});
  };
  // The closure holds its own shared pointer, so the pool lives at least as long as the callbacks
  // that read it.
  pool_figures("postgres", [pool] { return pool->Stats(); });
  pool_figures("redis", [redis] { return redis->Stats(); });
}

// Maps the settings' enum to the services' own. There is no default case, so a compiler that
// checks switches can point out a new enumerator; until it is mapped, it ends as kOff.
services::FactorPolicy factorPolicy(config::SecondFactorPolicy policy) {
  switch (policy) {
    case config::SecondFactorPolicy::kAdmins:
      return services::FactorPolicy::kAdmins;
    case config::SecondFactorPolicy::kAll:
      return services::FactorPolicy::kAll;
    case config::SecondFactorPolicy::kOff:
      break;
  }
  return services::FactorPolicy::kOff;
}

// The relying party as set, or from the front-end's address.
services::webauthn::RelyingParty relyingPartyFor(const ComponentOptions& options) {
  services::webauthn::RelyingParty rp = options.webauthn_rp;
  const WebOrigin front = WebOriginOf(options.frontend_url);
  // Each half is filled on its own: a set ID with an empty Origin keeps the ID and takes only the
  // front-end's origin.
  if (rp.ID.empty()) rp.ID = front.Host;
  if (rp.Origin.empty()) rp.Origin = front.Origin;
  return rp;
}

}  // namespace

// Leaves the outbox options at their defaults, as no setting is read for them.
ComponentOptions ComponentOptionsFor(const config::Conf& conf) {
  services::TokenConfig tokens = services::TokenConfigFor(conf.JWT.TTL, conf.OAuth.RefreshReuseGrace);
  // Must be set before the next statement, which copies tokens into the options.
  tokens.DeviceCodeTTL = conf.OAuth.DeviceCodeTTL;
  ComponentOptions options{tokens, conf.Server.ClientAuthCacheTTL, conf.Server.FrontendURL,
                           conf.Server.RateLimitIPv6Prefix};
  // The settings reader has refused a key that does not decode.
  if (auto box = SecretBox::FromBase64(conf.OIDC.KeyEncryptionKey)) options.key_box = *box;
  // Matched by position: publish-ahead, rotation, token lifetime. The order has to follow the
  // fields of KeyTimings.
  options.key_timings = {conf.OIDC.SigningKeyPublishAhead, conf.OIDC.SigningKeyRotation, conf.OIDC.IDTokenTTL};
  options.issuer_url = conf.OAuth.IssuerURL;
  options.signin_times = {conf.SSO.SessionTTL, conf.SSO.IdleTimeout};
  // Without an SMTP URL mail stays unset, and NewComponents then builds no mailer.
  if (!conf.Mail.SMTPURL.empty()) {
    // The settings reader has refused an address that does not parse.
    if (auto smtp = ParseSMTPURL(conf.Mail.SMTPURL)) {
      options.mail = services::MailerOptions{*smtp, conf.Mail.From, conf.Mail.CAFile};
    }
  }
  // Either may be empty here; relyingPartyFor fills the gaps when the graph is built.
  options.webauthn_rp = {conf.SecondFactor.RPID, conf.SecondFactor.Origin};
  options.second_factor_policy = conf.SecondFactor.Policy;
  options.password_reset_ttl = conf.Mail.PasswordResetTTL;
  options.email_verify_ttl = conf.Mail.EmailVerifyTTL;
  return options;
}

// Order matters throughout: a constructor copies the pointer as it is at that moment, so a member
// assigned later would reach it as null and stay null there.
Components NewComponents(std::shared_ptr<db::PgPool> pool, std::shared_ptr<db::RedisClient> redis,
                         const ComponentOptions& options) {
  Components c;
  c.pool = std::move(pool);
  c.redis = std::move(redis);
  c.metrics = std::make_shared<metrics::Registry>();
  // Uses the members, because the pool and redis parameters are empty once moved from.
  registerProcessMetrics(*c.metrics, c.pool, c.redis);
  c.users = repositories::NewUserRepository(c.pool);
  c.oauth = repositories::NewOAuthRepository(c.pool);
  c.positions = repositories::NewPositionRepository(c.pool);
  // The key box is dereferenced only inside this check and the matching one below. Without it
  // keys, jwks_handler and id_tokens stay null.
  if (options.key_box) {
    c.keys = std::make_shared<services::KeyRing>(repositories::NewSigningKeyRepository(c.pool), *options.key_box,
                                                 options.key_timings);
    c.jwks_handler = std::make_shared<handlers::JWKSHandler>(c.keys);
    if (!options.issuer_url.empty()) {
      c.id_tokens = std::make_shared<services::IDTokens>(options.issuer_url, c.keys,
                                                         std::make_shared<repositories::OpenIDRepository>(c.pool),
                                                         options.key_timings.TokenTTL);
    }
  }
  c.signins = std::make_shared<services::SigninSessions>(
      std::make_shared<repositories::SigninSessionRepository>(c.pool), options.signin_times);
  // Comes after the ID tokens because the logout kind below is registered only if they exist.
  if (options.key_box) {
    c.outbox = std::make_shared<services::Outbox>(std::make_shared<repositories::OutboxRepository>(c.pool),
                                                  *options.key_box, *c.metrics, options.outbox);
    if (options.mail) {
      c.mailer = std::make_shared<services::Mailer>(*options.mail);
      // A payload that does not decode returns an error wrapping ErrUndeliverable, which sets it
      // apart from a failure reported by Send. The handler shares ownership of the mailer, so it
      // does not depend on c.
      c.outbox->Handle(services::kMailKind, [mailer = c.mailer](std::string_view payload) {
        auto mail = services::DecodeMail(payload);
        if (!mail) return Wrap("the mail does not decode: ", services::ErrUndeliverable);
        return mailer->Send(*mail);
      });
    }
    // Independent of mail: an OpenID provider without SMTP settings still delivers logouts. The
    // sender is built once, in the capture, and reused for each message.
    if (c.id_tokens) {
      // A short timeout: the sender goes on to the next message (a mail,
      // another client) sooner, and a slow client gets its retries.
      c.outbox->Handle(std::string(services::kBackchannelLogoutKind),
                       [sender = std::make_shared<services::BackchannelLogout>(c.id_tokens, std::chrono::seconds(5))](
                           std::string_view payload) { return sender->Deliver(payload); });
    }
  }
  c.second_factor_repo = std::make_shared<repositories::SecondFactorRepository>(c.pool);
  // The outbox is passed only when there is a mailer. With a key box but no mail settings the
  // outbox exists yet has no handler for mails, so null is passed instead.
  c.second_factors = std::make_shared<services::SecondFactors>(
      c.second_factor_repo, c.redis,
      services::SecondFactorOptions{options.key_box, relyingPartyFor(options), WebOriginOf(options.frontend_url).Host,
                                    Now, factorPolicy(options.second_factor_policy), c.mailer ? c.outbox : nullptr});
  c.limiter = services::NewRateLimiter(c.redis, options.rate_limit_ipv6_prefix);
  // id_tokens and outbox may be null here, depending on the options.
  c.service =
      std::make_shared<services::Service>(c.users, c.oauth, c.positions, c.redis, options.tokens,
                                          std::make_shared<services::ClientAuthCache>(options.client_auth_cache_ttl),
                                          c.metrics, c.id_tokens, c.signins, c.second_factors, c.limiter, c.outbox);
  // Held by shared pointer so that the ops handler and every copy of Components see the same flag.
  c.stopping = std::make_shared<std::atomic<bool>>(false);

  // Takes the Service, so it follows it. The outbox alone does not show that mail can be sent,
  // hence the separate flag taken from the mailer.
  c.account_links = std::make_shared<services::AccountLinks>(
      c.users, std::make_shared<repositories::AccountRepository>(c.pool), c.outbox, c.signins, c.service,
      services::AccountLinkOptions{options.frontend_url, options.password_reset_ttl, options.email_verify_ttl,
                                   c.mailer != nullptr});
  c.account_handler = std::make_shared<handlers::AccountHandler>(c.account_links, c.signins);
  c.auth_handler = handlers::NewAuthHandler(c.service, c.account_links);
  c.oauth_handler = handlers::NewOAuthHandler(c.service, options.frontend_url, options.signin_times.TTL);
  c.device_handler = std::make_shared<handlers::DeviceHandler>(c.service, options.frontend_url);
  c.consent_handler = handlers::NewConsentHandler(c.service);
  c.positions_handler = handlers::NewPositionsHandler(c.service);
  c.clients_handler = handlers::NewClientsHandler(c.service);
  c.second_factor_handler = std::make_shared<handlers::SecondFactorHandler>(c.service, c.second_factors);
  if (c.id_tokens) {
    c.openid_handler =
        std::make_shared<handlers::OpenIDHandler>(c.service, options.frontend_url, options.signin_times.TTL);
  }
  // Local copies for the probes to capture, so they own the clients instead of referring to c.
  auto pg = c.pool;
  auto rdb = c.redis;
  // Pairs each store's name with a probe; the caller of the probe chooses the timeout, and no ping
  // is sent while building.
  c.ops_handler = handlers::NewOpsHandler({{"postgres", [pg](std::chrono::milliseconds t) { return pg->Ping(t); }},
                                           {"redis", [rdb](std::chrono::milliseconds t) { return rdb->Ping(t); }}},
                                          c.metrics, c.stopping);
  return c;
}

}  // namespace latchkey::startup
