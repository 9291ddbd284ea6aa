// The service's settings, read once at start from the environment after an
// optional .env file in the working directory has been merged into it (the
// environment always wins). Every problem found is gathered into one error:
//
//   ASSIGN_OR_RETURN(config::Conf conf, config::New());
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client_ip.h"
#include "util/error.h"

namespace latchkey::config {

// A list setting: nullopt when the variable is absent or empty and the field
// has no default, which is not the same as an empty list.
using List = std::optional<std::vector<std::string>>;

struct ServerConf {
  std::string Addr;         // SERVER_ADDR, default ":8080"
  std::string FrontendURL;  // FRONTEND_URL, required
  // TRUSTED_PROXIES: addresses and CIDR ranges whose forwarding headers are
  // believed; default none.
  http::TrustedProxies TrustedProxies;
  // RATE_LIMIT_IPV6_PREFIX, default 64: the leading bits of an IPv6 client
  // address that the rate limits count it by.
  int RateLimitIPv6Prefix = 64;
  std::size_t Workers = 0;    // SERVER_WORKERS, default DefaultWorkers()
  std::size_t IOThreads = 0;  // SERVER_IO_THREADS, default DefaultIOThreads()
  // SERVER_QUEUE_LIMIT, default 16 per request in progress: requests that
  // may wait for their turn; beyond them requests are answered 503 at once.
  std::size_t QueueLimit = 0;
  // REQUEST_TIMEOUT, default 10s: the deadline of every request, counted
  // from the moment it has been read; its store calls end by it.
  std::chrono::nanoseconds RequestTimeout{std::chrono::seconds(10)};
  // SERVER_FIRST_BYTE_TIMEOUT, default 10s: how long a new connection may
  // stay silent before its first request begins.
  std::chrono::nanoseconds FirstByteTimeout{std::chrono::seconds(10)};
  // SHUTDOWN_TIMEOUT, default 15s: how long a stop waits for requests in
  // flight before it cuts them. Never negative.
  std::chrono::nanoseconds ShutdownTimeout{};
  // OPS_ADDR, default "127.0.0.1:9464": the operations listener (liveness,
  // readiness, metrics); empty when set to "off".
  std::string OpsAddr;
  // CLIENT_AUTH_CACHE_TTL, default 5m: how long a client secret that verified
  // is taken as verified again without a bcrypt check; 0 turns that off.
  std::chrono::nanoseconds ClientAuthCacheTTL{};
  // JANITOR_INTERVAL, default 1m: the pause between the janitor's passes
  // over expired rows; 0 turns the janitor off on this instance.
  std::chrono::nanoseconds JanitorInterval{};
};

struct PostgresConf {
  std::string URL;                // POSTGRES_URL, required
  std::string MigrationFilePath;  // POSTGRES_MIGRATION_FILE_PATH, required
  // POSTGRES_MIGRATION_LOCK_TIMEOUT, default 2s: how long applying a changed
  // migration file waits for any one lock before start-up fails.
  std::chrono::milliseconds MigrationLockTimeout{2000};
};

struct RedisConf {
  std::string URL;  // REDIS_URL, required
};

struct ClientConf {
  std::string ID;      // CLIENT_ID, required
  std::string Secret;  // CLIENT_SECRET, required; never logged
  std::string Name;    // CLIENT_NAME, default "Basic Client"
  List RedirectURIs;   // CLIENT_REDIRECT_URIS, no default
  List GrantTypes;     // CLIENT_GRANT_TYPES, default "refresh_token"
  List Scopes;         // CLIENT_SCOPES, default the five account scopes, openid, profile and email
};

struct JWTConf {
  std::string Secret;              // JWT_SECRET, required
  std::chrono::nanoseconds TTL{};  // JWT_TTL, default 24h
};

struct OAuthConf {
  // REFRESH_REUSE_GRACE, default 0s: a refresh token presented again less
  // than this long after its rotation is refused without ending its family.
  std::chrono::nanoseconds RefreshReuseGrace{};
  // ISSUER_URL, default empty: the public base address named by the server
  // metadata document; empty, the document is not served. An absolute https
  // address (http only on a loopback host) without query or fragment.
  std::string IssuerURL;
  // DYNAMIC_REGISTRATION, default off: whether clients may register
  // themselves at POST /oauth/register: off, token (with an initial access
  // token from latchkey admin create-registration-token) or open. Anything
  // but off needs ISSUER_URL.
  std::string DynamicRegistration = "off";
  // DEVICE_CODE_TTL, default 10m: how long a device code waits for the
  // user's decision.
  std::chrono::nanoseconds DeviceCodeTTL = std::chrono::minutes(10);
};

struct OIDCConf {
  // KEY_ENCRYPTION_KEY: 32 bytes in standard base64 that seal the private
  // signing keys in the database; required once ISSUER_URL is set. Never
  // logged.
  std::string KeyEncryptionKey;
  // SIGNING_KEY_PUBLISH_AHEAD, default 24h: how long a key is published
  // before it signs.
  std::chrono::nanoseconds SigningKeyPublishAhead{};
  // SIGNING_KEY_ROTATION, default 720h (30 days): how long a key signs.
  std::chrono::nanoseconds SigningKeyRotation{};
  // ID_TOKEN_TTL, default 1h: the lifetime of ID tokens.
  std::chrono::nanoseconds IDTokenTTL{};
};

struct SSOConf {
  // SSO_SESSION_TTL, default 168h (7 days): how long a browser's sign-in
  // session lasts at most.
  std::chrono::nanoseconds SessionTTL{};
  // SSO_IDLE_TIMEOUT, default 24h: a sign-in session not seen for this long
  // ends.
  std::chrono::nanoseconds IdleTimeout{};
};

struct MailConf {
  // SMTP_URL, default empty (no mail: what needs it answers 503
  // mail_unavailable). Needs MAIL_FROM and KEY_ENCRYPTION_KEY, which seals
  // the mails waiting in the outbox.
  std::string SMTPURL;
  std::string From;    // MAIL_FROM: "addr" or "Name <addr>"
  std::string CAFile;  // SMTP_CA_FILE, default empty: the system's certificates
  // PASSWORD_RESET_TTL, default 30m; EMAIL_VERIFY_TTL, default 48h: how long
  // the links of those mails work.
  std::chrono::nanoseconds PasswordResetTTL{std::chrono::minutes(30)};
  std::chrono::nanoseconds EmailVerifyTTL{std::chrono::hours(48)};
};

// Who must have a second factor: nobody (kOff), administrators, everyone.
enum class SecondFactorPolicy { kOff, kAdmins, kAll };

struct SecondFactorConf {
  // WEBAUTHN_RP_ID, default the host of FRONTEND_URL: the relying-party id
  // passkeys are bound to; the front-end's host or a parent domain of it.
  std::string RPID;
  // The origin passkey ceremonies must come from: FRONTEND_URL's scheme,
  // host and port.
  std::string Origin;
  // REQUIRE_SECOND_FACTOR: off (default), admins or all.
  SecondFactorPolicy Policy = SecondFactorPolicy::kOff;
};

struct Conf {
  ServerConf Server;
  PostgresConf Postgres;
  RedisConf Redis;
  ClientConf Client;
  JWTConf JWT;
  OAuthConf OAuth;
  OIDCConf OIDC;
  SSOConf SSO;
  MailConf Mail;
  SecondFactorConf SecondFactor;
};

// Merges ./.env into the environment, then reads the settings from it.
Result<Conf> New();

// The value of a variable, nullopt when it is not set at all.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
Lookup EnvironmentLookup();

// Reads the settings through lookup; all problems end up in one error
// "env: <entry>; <entry>" in field order.
Result<Conf> Read(const Lookup& lookup);

// Parses dotenv text: KEY=VALUE lines, blank and "#" lines ignored, an
// optional "export " prefix, values optionally single- or double-quoted
// (double quotes understand \n, \r, \t, \" and \\), a " #" comment after an
// unquoted value. No reference expansion. Any malformed line fails the whole
// text. Later assignments of a key replace earlier ones.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// Sets every variable of the file at path that the environment does not hold
// yet. A file that is missing, unreadable or malformed changes nothing.
void MergeDotEnv(const std::string& path);

// Cuts at every ","; nothing is trimmed and empty parts are kept.
std::vector<std::string> SplitList(std::string_view text);

// The bound on requests in progress when SERVER_WORKERS is not set: 64 for
// each CPU the process may use.
std::size_t DefaultWorkers();
// The I/O thread count when SERVER_IO_THREADS is not set: the CPUs the
// process may use.
std::size_t DefaultIOThreads();

}  // namespace latchkey::config
