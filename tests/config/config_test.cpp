#include "config/config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/scratch_dir.h"

namespace latchkey::config {
namespace {

using namespace std::chrono;
using Vars = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

const Strings kDefaultScopes = {
    "profile:read", "profile:edit", "profile:consent:read", "profile:consent:delete", "auth:register", "openid",
    "profile",      "email"};

constexpr const char* kKEK = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

Vars required() {
  return {{"FRONTEND_URL", "http://front.test"},
          {"POSTGRES_URL", "postgres://pg.test/db"},
          {"POSTGRES_MIGRATION_FILE_PATH", "migrations/schema.sql"},
          {"REDIS_URL", "redis://redis.test"},
          {"CLIENT_ID", "web"},
          {"CLIENT_SECRET", "s3cret"},
          {"JWT_SECRET", "unused"}};
}

Lookup lookupIn(const Vars& vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Result<Conf> readWith(Vars overrides, const std::vector<std::string>& removed = {}) {
  Vars vars = required();
  for (auto& [k, v] : overrides) vars[k] = v;
  for (const auto& k : removed) vars.erase(k);
  return Read(lookupIn(vars));
}

TEST(ConfigRead, FillsDefaultsWhenOnlyTheRequiredVariablesAreSet) {
  auto conf = readWith({});
  ASSERT_TRUE(conf.has_value()) << ErrorText(conf.error());
  EXPECT_EQ(conf->Server.Addr, ":8080");
  EXPECT_EQ(conf->Server.FrontendURL, "http://front.test");
  EXPECT_TRUE(conf->Server.TrustedProxies.Empty());
  EXPECT_EQ(conf->Server.Workers, DefaultWorkers());
  EXPECT_GE(DefaultWorkers(), 4u);
  EXPECT_EQ(conf->Server.IOThreads, DefaultIOThreads());
  EXPECT_GE(DefaultIOThreads(), 1u);
  EXPECT_EQ(conf->Server.ShutdownTimeout, std::chrono::seconds(15));
  EXPECT_EQ(conf->Server.FirstByteTimeout, std::chrono::seconds(10));
  EXPECT_EQ(conf->Server.OpsAddr, "127.0.0.1:9464");
  EXPECT_EQ(conf->Postgres.URL, "postgres://pg.test/db");
  EXPECT_EQ(conf->Postgres.MigrationFilePath, "migrations/schema.sql");
  EXPECT_EQ(conf->Redis.URL, "redis://redis.test");
  EXPECT_EQ(conf->Client.ID, "web");
  EXPECT_EQ(conf->Client.Secret, "s3cret");
  EXPECT_EQ(conf->Client.Name, "Basic Client");
  EXPECT_EQ(conf->Client.RedirectURIs, std::nullopt);
  EXPECT_EQ(conf->Client.GrantTypes, Strings{"refresh_token"});
  EXPECT_EQ(conf->Client.Scopes, kDefaultScopes);
  EXPECT_EQ(conf->JWT.Secret, "unused");
  EXPECT_EQ(conf->JWT.TTL, hours(24));
  EXPECT_EQ(conf->Server.ClientAuthCacheTTL, minutes(5));
}

TEST(ConfigRead, TellsAbsentEmptyAndSetApart) {
  struct Case {
    const char* name;
    Vars env;
    std::vector<std::string> removed;
    std::function<void(const Conf&)> check;
  };
  const Case cases[] = {
      {"empty address takes the default",
       {{"SERVER_ADDR", ""}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.Addr, ":8080"); }},
      {"address as given, untrimmed",
       {{"SERVER_ADDR", " 127.0.0.1:9000 "}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.Addr, " 127.0.0.1:9000 "); }},
      {"empty scopes take the default",
       {{"CLIENT_SCOPES", ""}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Client.Scopes, kDefaultScopes); }},
      {"empty redirect list is absent",
       {{"CLIENT_REDIRECT_URIS", ""}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Client.RedirectURIs, std::nullopt); }},
      {"one redirect address",
       {{"CLIENT_REDIRECT_URIS", "http://localhost:3000/callback"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Client.RedirectURIs, Strings{"http://localhost:3000/callback"}); }},
      {"blanks are kept in list entries",
       {{"CLIENT_REDIRECT_URIS", "a, b"}},
       {},
       [](const Conf& c) {
         EXPECT_EQ(c.Client.RedirectURIs, (Strings{"a", " b"}));
       }},
      {"empty list entries are kept",
       {{"CLIENT_SCOPES", "a,,b"}},
       {},
       [](const Conf& c) {
         EXPECT_EQ(c.Client.Scopes, (Strings{"a", "", "b"}));
       }},
      {"a lone comma gives two empty entries",
       {{"CLIENT_GRANT_TYPES", ","}},
       {},
       [](const Conf& c) {
         EXPECT_EQ(c.Client.GrantTypes, (Strings{"", ""}));
       }},
      {"two grant types",
       {{"CLIENT_GRANT_TYPES", "authorization_code,refresh_token"}},
       {},
       [](const Conf& c) {
         EXPECT_EQ(c.Client.GrantTypes, (Strings{"authorization_code", "refresh_token"}));
       }},
      {"empty required variables count as set",
       {{"JWT_SECRET", ""}, {"CLIENT_SECRET", ""}, {"FRONTEND_URL", ""}},
       {},
       [](const Conf& c) {
         EXPECT_EQ(c.JWT.Secret, "");
         EXPECT_EQ(c.Client.Secret, "");
         EXPECT_EQ(c.Server.FrontendURL, "");
       }},
      {"client name", {{"CLIENT_NAME", "Portal"}}, {}, [](const Conf& c) { EXPECT_EQ(c.Client.Name, "Portal"); }},
      {"empty name takes the default",
       {{"CLIENT_NAME", ""}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Client.Name, "Basic Client"); }},
      {"one-hour tokens", {{"JWT_TTL", "1h"}}, {}, [](const Conf& c) { EXPECT_EQ(c.JWT.TTL, hours(1)); }},
      {"empty lifetime takes the default",
       {{"JWT_TTL", ""}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.JWT.TTL, hours(24)); }},
      {"negative lifetime is taken as it is",
       {{"JWT_TTL", "-5m"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.JWT.TTL, minutes(-5)); }},
      {"worker count", {{"SERVER_WORKERS", "16"}}, {}, [](const Conf& c) { EXPECT_EQ(c.Server.Workers, 16u); }},
      {"I/O thread count", {{"SERVER_IO_THREADS", "3"}}, {}, [](const Conf& c) { EXPECT_EQ(c.Server.IOThreads, 3u); }},
      {"shutdown grace",
       {{"SHUTDOWN_TIMEOUT", "1m30s"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.ShutdownTimeout, std::chrono::seconds(90)); }},
      {"first-byte timeout",
       {{"SERVER_FIRST_BYTE_TIMEOUT", "2500ms"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.FirstByteTimeout, std::chrono::milliseconds(2500)); }},
      {"no shutdown grace",
       {{"SHUTDOWN_TIMEOUT", "0"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.ShutdownTimeout, nanoseconds(0)); }},
      {"operations address",
       {{"OPS_ADDR", "0.0.0.0:9100"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.OpsAddr, "0.0.0.0:9100"); }},
      {"operations listener off", {{"OPS_ADDR", "off"}}, {}, [](const Conf& c) { EXPECT_EQ(c.Server.OpsAddr, ""); }},
      {"client authentication record off",
       {{"CLIENT_AUTH_CACHE_TTL", "0"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.ClientAuthCacheTTL, minutes(0)); }},
      {"client authentication record for 90 seconds",
       {{"CLIENT_AUTH_CACHE_TTL", "1m30s"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.ClientAuthCacheTTL, std::chrono::seconds(90)); }},
      {"empty client authentication lifetime takes the default",
       {{"CLIENT_AUTH_CACHE_TTL", ""}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.ClientAuthCacheTTL, minutes(5)); }},
      {"no reuse grace, no issuer by default",
       {},
       {},
       [](const Conf& c) {
         EXPECT_EQ(c.OAuth.RefreshReuseGrace, std::chrono::nanoseconds(0));
         EXPECT_EQ(c.OAuth.IssuerURL, "");
       }},
      {"reuse grace of two seconds",
       {{"REFRESH_REUSE_GRACE", "2s"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.OAuth.RefreshReuseGrace, std::chrono::seconds(2)); }},
      {"issuer with its key-encryption key and the default key times",
       {{"ISSUER_URL", "https://id.example.test"}, {"KEY_ENCRYPTION_KEY", kKEK}},
       {},
       [](const Conf& c) {
         EXPECT_EQ(c.OAuth.IssuerURL, "https://id.example.test");
         EXPECT_EQ(c.OIDC.KeyEncryptionKey, kKEK);
         EXPECT_EQ(c.OIDC.SigningKeyPublishAhead, hours(24));
         EXPECT_EQ(c.OIDC.SigningKeyRotation, hours(720));
         EXPECT_EQ(c.OIDC.IDTokenTTL, hours(1));
         EXPECT_EQ(c.SSO.SessionTTL, hours(168));
         EXPECT_EQ(c.SSO.IdleTimeout, hours(24));
       }},
      {"sign-in session times",
       {{"SSO_SESSION_TTL", "12h"}, {"SSO_IDLE_TIMEOUT", "30m"}},
       {},
       [](const Conf& c) {
         EXPECT_EQ(c.SSO.SessionTTL, hours(12));
         EXPECT_EQ(c.SSO.IdleTimeout, minutes(30));
       }},
      {"key times",
       {{"SIGNING_KEY_PUBLISH_AHEAD", "0"}, {"SIGNING_KEY_ROTATION", "168h"}, {"ID_TOKEN_TTL", "5m"}},
       {},
       [](const Conf& c) {
         EXPECT_EQ(c.OIDC.KeyEncryptionKey, "");
         EXPECT_EQ(c.OIDC.SigningKeyPublishAhead, hours(0));
         EXPECT_EQ(c.OIDC.SigningKeyRotation, hours(168));
         EXPECT_EQ(c.OIDC.IDTokenTTL, minutes(5));
       }},
      {"issuer with a path and a trailing slash",
       {{"ISSUER_URL", "https://id.example.test/tenant/"}, {"KEY_ENCRYPTION_KEY", kKEK}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.OAuth.IssuerURL, "https://id.example.test/tenant/"); }},
      {"issuer on loopback over http",
       {{"ISSUER_URL", "http://localhost:8080"}, {"KEY_ENCRYPTION_KEY", kKEK}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.OAuth.IssuerURL, "http://localhost:8080"); }},
      {"trusted proxies",
       {{"TRUSTED_PROXIES", "10.0.0.0/8, 192.168.1.7"}},
       {},
       [](const Conf& c) {
         EXPECT_TRUE(c.Server.TrustedProxies.Contains("10.1.2.3"));
         EXPECT_TRUE(c.Server.TrustedProxies.Contains("192.168.1.7"));
         EXPECT_FALSE(c.Server.TrustedProxies.Contains("192.168.1.8"));
       }},
      {"IPv6 clients counted by their /64 by default",
       {},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.RateLimitIPv6Prefix, 64); }},
      {"a janitor pass every minute by default",
       {},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.JanitorInterval, minutes(1)); }},
      {"janitor off",
       {{"JANITOR_INTERVAL", "0"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.JanitorInterval, nanoseconds(0)); }},
      {"migration locks wait 2s by default",
       {},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Postgres.MigrationLockTimeout, std::chrono::seconds(2)); }},
      {"migration locks wait half a second",
       {{"POSTGRES_MIGRATION_LOCK_TIMEOUT", "500ms"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Postgres.MigrationLockTimeout, std::chrono::milliseconds(500)); }},
      {"IPv6 clients counted by their /48",
       {{"RATE_LIMIT_IPV6_PREFIX", "48"}},
       {},
       [](const Conf& c) { EXPECT_EQ(c.Server.RateLimitIPv6Prefix, 48); }},
      {"no mail, and the link lifetimes, by default",
       {},
       {},
       [](const Conf& c) {
         EXPECT_EQ(c.Mail.SMTPURL, "");
         EXPECT_EQ(c.Mail.PasswordResetTTL, minutes(30));
         EXPECT_EQ(c.Mail.EmailVerifyTTL, hours(48));
       }},
      {"mail through a server",
       {{"SMTP_URL", "smtps://u:p@mail.example.test:465"},
        {"MAIL_FROM", "Latchkey <noreply@example.test>"},
        {"KEY_ENCRYPTION_KEY", kKEK},
        {"SMTP_CA_FILE", "/etc/ca.pem"},
        {"PASSWORD_RESET_TTL", "10m"},
        {"EMAIL_VERIFY_TTL", "24h"}},
       {},
       [](const Conf& c) {
         EXPECT_EQ(c.Mail.SMTPURL, "smtps://u:p@mail.example.test:465");
         EXPECT_EQ(c.Mail.From, "Latchkey <noreply@example.test>");
         EXPECT_EQ(c.Mail.CAFile, "/etc/ca.pem");
         EXPECT_EQ(c.Mail.PasswordResetTTL, minutes(10));
         EXPECT_EQ(c.Mail.EmailVerifyTTL, hours(24));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = readWith(c.env, c.removed);
    ASSERT_TRUE(conf.has_value()) << ErrorText(conf.error());
    c.check(*conf);
  }
}

TEST(ConfigRead, GathersEveryProblemIntoOneErrorInFieldOrder) {
  struct Case {
    const char* name;
    Vars env;
    std::vector<std::string> removed;
    std::string want;
  };
  const Case cases[] = {
      {"two stores missing",
       {},
       {"POSTGRES_URL", "REDIS_URL"},
       "env: required environment variable \"POSTGRES_URL\" is not set; required environment variable "
       "\"REDIS_URL\" is not set"},
      {"JWT secret missing", {}, {"JWT_SECRET"}, "env: required environment variable \"JWT_SECRET\" is not set"},
      {"bad lifetime",
       {{"JWT_TTL", "1d"}},
       {},
       "env: parse error on field \"TTL\" of type \"duration\": unable to parse duration: unknown unit \"d\" in "
       "duration \"1d\""},
      {"bad lifetime after a missing variable",
       {{"JWT_TTL", "soon"}},
       {"CLIENT_ID"},
       "env: required environment variable \"CLIENT_ID\" is not set; parse error on field \"TTL\" of type "
       "\"duration\": unable to parse duration: invalid duration \"soon\""},
      {"zero workers",
       {{"SERVER_WORKERS", "0"}},
       {},
       "env: parse error on field \"Workers\" of type \"uint\": invalid worker count \"0\": must be at least 1"},
      {"workers not a number",
       {{"SERVER_WORKERS", "-2"}},
       {"FRONTEND_URL"},
       "env: required environment variable \"FRONTEND_URL\" is not set; parse error on field \"Workers\" of type "
       "\"uint\": invalid worker count \"-2\""},
      {"bad shutdown grace",
       {{"SHUTDOWN_TIMEOUT", "15"}},
       {},
       "env: parse error on field \"ShutdownTimeout\" of type \"duration\": unable to parse duration: missing unit "
       "in duration \"15\""},
      {"negative shutdown grace",
       {{"SHUTDOWN_TIMEOUT", "-1s"}},
       {},
       "env: parse error on field \"ShutdownTimeout\" of type \"duration\": must not be negative"},
      {"zero first-byte timeout",
       {{"SERVER_FIRST_BYTE_TIMEOUT", "0s"}},
       {},
       "env: parse error on field \"FirstByteTimeout\" of type \"duration\": must be positive"},
      {"zero I/O threads",
       {{"SERVER_IO_THREADS", "0"}},
       {},
       "env: parse error on field \"IOThreads\" of type \"uint\": invalid I/O thread count \"0\": must be at least 1"},
      {"bad client authentication lifetime",
       {{"CLIENT_AUTH_CACHE_TTL", "5 minutes"}},
       {},
       "env: parse error on field \"ClientAuthCacheTTL\" of type \"duration\": unable to parse duration: "
       "unknown unit \" minutes\" in duration \"5 minutes\""},
      {"negative client authentication lifetime",
       {{"CLIENT_AUTH_CACHE_TTL", "-1s"}},
       {},
       "env: parse error on field \"ClientAuthCacheTTL\" of type \"duration\": must not be negative"},
      {"negative reuse grace",
       {{"REFRESH_REUSE_GRACE", "-1s"}},
       {},
       "env: parse error on field \"RefreshReuseGrace\" of type \"duration\": must not be negative"},
      {"migration lock timeout below a millisecond",
       {{"POSTGRES_MIGRATION_LOCK_TIMEOUT", "0s"}},
       {},
       "env: parse error on field \"MigrationLockTimeout\" of type \"duration\": must be at least 1ms"},
      {"issuer over plain http",
       {{"ISSUER_URL", "http://id.example.test"}, {"KEY_ENCRYPTION_KEY", kKEK}},
       {},
       "env: parse error on field \"IssuerURL\" of type \"URL\": \"http://id.example.test\" must use https, or "
       "http on localhost, 127.0.0.1 or [::1]"},
      {"issuer that only begins like loopback",
       {{"ISSUER_URL", "http://127.0.0.1.evil.example"}, {"KEY_ENCRYPTION_KEY", kKEK}},
       {},
       "env: parse error on field \"IssuerURL\" of type \"URL\": \"http://127.0.0.1.evil.example\" has a "
       "malformed host or port"},
      {"relative issuer",
       {{"ISSUER_URL", "id.example.test"}, {"KEY_ENCRYPTION_KEY", kKEK}},
       {},
       "env: parse error on field \"IssuerURL\" of type \"URL\": \"id.example.test\" is not an absolute address"},
      {"issuer with a query",
       {{"ISSUER_URL", "https://id.example.test/?tenant=a"}, {"KEY_ENCRYPTION_KEY", kKEK}},
       {},
       "env: parse error on field \"IssuerURL\" of type \"URL\": \"https://id.example.test/?tenant=a\" has a "
       "query"},
      {"issuer with an empty query",
       {{"ISSUER_URL", "https://id.example.test?"}, {"KEY_ENCRYPTION_KEY", kKEK}},
       {},
       "env: parse error on field \"IssuerURL\" of type \"URL\": \"https://id.example.test?\" has a query"},
      {"issuer with a fragment",
       {{"ISSUER_URL", "https://id.example.test#top"}, {"KEY_ENCRYPTION_KEY", kKEK}},
       {},
       "env: parse error on field \"IssuerURL\" of type \"URL\": \"https://id.example.test#top\" has a "
       "fragment"},
      {"IPv6 prefix too long",
       {{"RATE_LIMIT_IPV6_PREFIX", "129"}},
       {},
       "env: parse error on field \"RateLimitIPv6Prefix\" of type \"int\": must be a whole number from 1 to 128"},
      {"IPv6 prefix not a number",
       {{"RATE_LIMIT_IPV6_PREFIX", "/64"}},
       {},
       "env: parse error on field \"RateLimitIPv6Prefix\" of type \"int\": must be a whole number from 1 to 128"},
      {"issuer without a key-encryption key",
       {{"ISSUER_URL", "https://id.example.test"}},
       {},
       "env: environment variable \"KEY_ENCRYPTION_KEY\" is required when ISSUER_URL is set"},
      {"key-encryption key of 31 bytes",
       {{"KEY_ENCRYPTION_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="}},
       {},
       "env: parse error on field \"KeyEncryptionKey\" of type \"base64\": must be 32 bytes in standard base64 "
       "(openssl rand -base64 32)"},
      {"mail without a sender or a key to seal it",
       {{"SMTP_URL", "smtp://mail.example.test:587"}},
       {},
       "env: environment variable \"MAIL_FROM\" is required when SMTP_URL is set; environment variable "
       "\"KEY_ENCRYPTION_KEY\" is required when SMTP_URL is set"},
      {"mail server addresses the mail library would read otherwise",
       {{"SMTP_URL", "http://u:secret@mail.example.test"}, {"MAIL_FROM", "noreply"}, {"KEY_ENCRYPTION_KEY", kKEK}},
       {},
       "env: parse error on field \"SMTPURL\" of type \"URL\": must use smtp:// or smtps://; parse error on field "
       "\"From\" of type \"mailbox\": \"noreply\" is not an address or \"Name <address>\""},
      {"STARTTLS turned off on smtps",
       {{"SMTP_URL", "smtps://mail.example.test?starttls=off"},
        {"MAIL_FROM", "a@example.test"},
        {"KEY_ENCRYPTION_KEY", kKEK}},
       {},
       "env: parse error on field \"SMTPURL\" of type \"URL\": understands only the query starttls=off, on "
       "smtp://"},
      {"signing keys that never sign and negative publishing",
       {{"SIGNING_KEY_ROTATION", "0s"}, {"SIGNING_KEY_PUBLISH_AHEAD", "-1h"}, {"ID_TOKEN_TTL", "1d"}},
       {},
       "env: parse error on field \"SigningKeyPublishAhead\" of type \"duration\": must not be negative; parse error "
       "on field \"SigningKeyRotation\" of type \"duration\": must be positive; parse error on field \"IDTokenTTL\" "
       "of type \"duration\": unable to parse duration: unknown unit \"d\" in duration \"1d\""},
      {"sign-in sessions that end at once",
       {{"SSO_SESSION_TTL", "0"}, {"SSO_IDLE_TIMEOUT", "-5m"}},
       {},
       "env: parse error on field \"SessionTTL\" of type \"duration\": must be positive; parse error on field "
       "\"IdleTimeout\" of type \"duration\": must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = readWith(c.env, c.removed);
    ASSERT_FALSE(conf.has_value());
    EXPECT_EQ(ErrorText(conf.error()), c.want);
  }

  auto none = Read(lookupIn({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(ErrorText(none.error()),
            "env: required environment variable \"FRONTEND_URL\" is not set; "
            "required environment variable \"POSTGRES_URL\" is not set; "
            "required environment variable \"POSTGRES_MIGRATION_FILE_PATH\" is not set; "
            "required environment variable \"REDIS_URL\" is not set; "
            "required environment variable \"CLIENT_ID\" is not set; "
            "required environment variable \"CLIENT_SECRET\" is not set; "
            "required environment variable \"JWT_SECRET\" is not set");
}

TEST(ConfigRead, ABadTrustedProxyEntryIsASettingsError) {
  auto conf = readWith({{"TRUSTED_PROXIES", "10.0.0.0/8,not-an-ip"}});
  ASSERT_FALSE(conf.has_value());
  EXPECT_TRUE(ErrorText(conf.error()).starts_with("env: parse error on field \"TrustedProxies\" of type "))
      << ErrorText(conf.error());
}

TEST(ConfigRead, SecondFactorSettings) {
  auto conf = readWith({{"FRONTEND_URL", "https://ID.Example.test:8443/pages"}});
  ASSERT_TRUE(conf.has_value()) << ErrorText(conf.error());
  EXPECT_EQ(conf->SecondFactor.RPID, "id.example.test");
  EXPECT_EQ(conf->SecondFactor.Origin, "https://id.example.test:8443");
  EXPECT_EQ(conf->SecondFactor.Policy, SecondFactorPolicy::kOff);

  struct Case {
    const char* rpID;
    const char* policy;
    SecondFactorPolicy want;
  };
  for (const Case& c : {Case{"example.test", "admins", SecondFactorPolicy::kAdmins},
                        Case{"id.example.test", "all", SecondFactorPolicy::kAll}}) {
    auto read = readWith(
        {{"FRONTEND_URL", "https://id.example.test"}, {"WEBAUTHN_RP_ID", c.rpID}, {"REQUIRE_SECOND_FACTOR", c.policy}});
    ASSERT_TRUE(read.has_value()) << ErrorText(read.error());
    EXPECT_EQ(read->SecondFactor.RPID, c.rpID);
    EXPECT_EQ(read->SecondFactor.Policy, c.want);
  }
  for (const char* rpID : {"other.test", "xample.test", "sub.id.example.test"}) {
    auto read = readWith({{"FRONTEND_URL", "https://id.example.test"}, {"WEBAUTHN_RP_ID", rpID}});
    ASSERT_FALSE(read.has_value()) << rpID;
    EXPECT_EQ(ErrorText(read.error()), std::string("env: WEBAUTHN_RP_ID \"") + rpID +
                                           "\" is neither the host of FRONTEND_URL nor a parent domain of it");
  }
  auto policy = readWith({{"REQUIRE_SECOND_FACTOR", "some"}});
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(ErrorText(policy.error()), "env: REQUIRE_SECOND_FACTOR \"some\" is none of off, admins and all");
}

TEST(ParseDotEnv, ReadsTheUsualConvention) {
  auto vars = ParseDotEnv(
      "# settings\n"
      "\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "  SPACED  =  padded value  \n"
      "SINGLE='keeps \\n and # as they are'\n"
      "DOUBLE=\"line\\nnext \\\"q\\\" \\\\ end\" # comment\n"
      "COMMENTED=abc # not part of it\n"
      "HASH=abc#def\n"
      "EMPTY=\n"
      "EMPTY_QUOTED=\"\"\n"
      "WINDOWS=crlf\r\n"
      "EQUALS=a=b=c\n"
      "PLAIN=replaced");
  ASSERT_TRUE(vars.has_value()) << ErrorText(vars.error());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*vars, (Pairs{{"PLAIN", "replaced"},
                          {"EXPORTED", "yes"},
                          {"SPACED", "padded value"},
                          {"SINGLE", "keeps \\n and # as they are"},
                          {"DOUBLE", "line\nnext \"q\" \\ end"},
                          {"COMMENTED", "abc"},
                          {"HASH", "abc#def"},
                          {"EMPTY", ""},
                          {"EMPTY_QUOTED", ""},
                          {"WINDOWS", "crlf"},
                          {"EQUALS", "a=b=c"}}));
}

TEST(ParseDotEnv, FailsOnAnyMalformedLine) {
  const char* bad[] = {
      "JUST_A_WORD\n",
      "=value\n",
      "1ABC=x\n",
      "BAD KEY=x\n",
      "OPEN=\"never closed\n",
      "OPEN='never closed\n",
      "AFTER=\"quoted\" trailing\n",
      "GOOD=1\nBROKEN\n",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseDotEnv(b).has_value());
  }
}

// Environment-changing tests use variable names of their own and remove them
// again.
class DotEnvFile : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  std::string Write(const std::string& text) {
    auto path = (dir_ / ".env").string();
    std::ofstream(path) << text;
    return path;
  }
  std::string Name(const std::string& base) {
    names_.push_back("LATCHKEY_TEST_" + base);
    ::unsetenv(names_.back().c_str());
    return names_.back();
  }
  static std::optional<std::string> Get(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  testing::ScratchDir dir_{"env"};
  std::vector<std::string> names_;
};

TEST_F(DotEnvFile, NeverOverridesTheEnvironment) {
  std::string set = Name("SET"), empty = Name("EMPTY"), fresh = Name("FRESH");
  ::setenv(set.c_str(), "from environment", 1);
  ::setenv(empty.c_str(), "", 1);
  MergeDotEnv(Write(set + "=from file\n" + empty + "=from file\n" + fresh + "=from file\n"));
  EXPECT_EQ(Get(set), "from environment");
  EXPECT_EQ(Get(empty), "");
  EXPECT_EQ(Get(fresh), "from file");
}

TEST_F(DotEnvFile, AMalformedFileMergesNothing) {
  std::string first = Name("FIRST");
  MergeDotEnv(Write(first + "=1\nthis line is not an assignment\n"));
  EXPECT_EQ(Get(first), std::nullopt);
}

TEST_F(DotEnvFile, AMissingFileChangesNothing) {
  std::string any = Name("ANY");
  MergeDotEnv((dir_ / "absent.env").string());
  MergeDotEnv(dir_.string());  // a directory cannot be read as a file
  EXPECT_EQ(Get(any), std::nullopt);
}

TEST_F(DotEnvFile, NewReadsTheFileInTheWorkingDirectory) {
  // The settings variables themselves are at stake here; remember and clear
  // whatever the test process has.
  Vars all = required();
  all["JWT_TTL"] = "";
  all["CLIENT_SCOPES"] = "";
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [k, v] : all) {
    saved[k] = Get(k);
    ::unsetenv(k.c_str());
  }
  std::string text;
  for (const auto& [k, v] : required()) text += k + "=" + v + "\n";
  text += "JWT_TTL=30m\nCLIENT_SCOPES=from-file\n";
  Write(text);
  ::setenv("CLIENT_SCOPES", "from-env", 1);

  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto conf = New();
  std::filesystem::current_path(cwd);
  for (const auto& [k, v] : saved) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }

  ASSERT_TRUE(conf.has_value()) << ErrorText(conf.error());
  EXPECT_EQ(conf->JWT.TTL, minutes(30));
  EXPECT_EQ(conf->Client.Scopes, Strings{"from-env"});
  EXPECT_EQ(conf->Postgres.URL, "postgres://pg.test/db");
}

}  // namespace
}  // namespace latchkey::config
