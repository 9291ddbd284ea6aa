// A whole service in-process for HTTP tests: its own database and Redis
// database, the real repositories, Service, handlers and router, served by
// the real HTTP server on a port of its own, and a small blocking client.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/config.h"
#include "http/client_ip.h"
#include "http/router.h"
#include "repositories/oauth_repository.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "services/key_ring.h"
#include "services/outbox.h"
#include "services/ratelimiter.h"
#include "services/second_factors.h"
#include "services/service.h"
#include "support/pg_proxy.h"
#include "support/stores.h"

namespace latchkey::testing {

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // The first value of a header, or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
  boost::json::value JSON() const;  // fails the test when the body is no JSON
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded text of fields, in order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// The key-encryption key of a test app with an issuer (32 bytes 0..31).
inline constexpr const char* kTestKeyEncryptionKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct AppOptions {
  std::string frontend_url = "http://front.test";
  std::string trusted_proxies;  // as the TRUSTED_PROXIES setting
  std::chrono::nanoseconds access_ttl = std::chrono::hours(24);
  std::chrono::nanoseconds refresh_reuse_grace{};  // as REFRESH_REUSE_GRACE
  std::string issuer_url;  // as ISSUER_URL; with it the app has signing keys (publish ahead 24h, rotation 720h)
  std::chrono::nanoseconds client_auth_cache_ttl = std::chrono::minutes(5);  // as CLIENT_AUTH_CACHE_TTL
  // With it the app seals authenticator-app secrets (as KEY_ENCRYPTION_KEY
  // without ISSUER_URL); an issuer brings kTestKeyEncryptionKey anyway.
  bool key_encryption_key = false;
  config::SecondFactorPolicy second_factor_policy = config::SecondFactorPolicy::kOff;  // as REQUIRE_SECOND_FACTOR
  // As SMTP_URL and SMTP_CA_FILE: with a mail server the app has an outbox
  // (under the test key-encryption key) whose sender runs.
  std::string smtp_url;
  std::string smtp_ca_file;
  bool send_mail = true;  // false: mails stay in the outbox
  // The app reaches PostgreSQL through a PgProxy (proxy()), which can record
  // what the app asks of it.
  bool through_proxy = false;
  std::string dynamic_registration = "off";  // as DYNAMIC_REGISTRATION
};

// A client registered for a test; secret is in the clear.
struct TestClient {
  models::OAuthClient record;
  std::string secret;
};

class TestApp {
 public:
  explicit TestApp(AppOptions options = {});
  ~TestApp();

  // One request over a fresh connection to the app's server.
  HttpResult Request(const std::string& method, const std::string& target, const std::string& body = "",
                     const Headers& headers = {});

  const TestDatabase& database() const { return *database_; }
  const TestRedis& redis_db() const { return *redis_; }
  db::RedisClient& redis() const { return *redis_->Client(); }
  services::Service& svc() const { return *svc_; }
  services::SecondFactors& second_factors() const { return *second_factors_; }
  repositories::OAuthRepository& oauth_repo() const { return *oauth_repo_; }
  repositories::UserRepository& user_repo() const { return *user_repo_; }
  repositories::PositionRepository& position_repo() const { return *position_repo_; }
  unsigned short port() const;
  // The proxy in front of the database; null unless asked for.
  PgProxy* proxy() const { return proxy_.get(); }
  // The signing keys; null without an issuer.
  services::KeyRing* keys() const { return keys_.get(); }
  // The outbox; its sender runs only with a mail server (and send_mail),
  // else RunPass sends. Null without a key-encryption key.
  services::Outbox* outbox() const { return outbox_.get(); }

  // A Service on the app's database whose Redis cannot be reached: every
  // Redis call fails, after a short dial timeout.
  std::unique_ptr<services::Service> ServiceWithoutRedis() const;

  // Registers an active client. redirect_uris and scopes become JSON arrays;
  // an empty secret makes a public client.
  TestClient CreateClient(const std::string& client_id, const std::string& secret, bool trusted,
                          const std::vector<std::string>& redirect_uris = {"https://app.test/cb"},
                          const std::vector<std::string>& scopes = {"profile:read", "profile:edit",
                                                                    "profile:consent:read", "profile:consent:delete",
                                                                    "profile:delete"});
  // Creates an account with a bcrypt hash of password.
  models::User CreateUser(const std::string& email, const std::string& password, bool is_admin = false);

  // Runs the whole flow over HTTP for a trusted client: authorize, sign in,
  // exchange the code. Fails the test on any unexpected answer.
  services::TokenPair Login(const TestClient& client, const std::string& email, const std::string& password,
                            const std::string& scope);

  // "Bearer <token>" header.
  static std::pair<std::string, std::string> Bearer(const std::string& token);
  // "Basic base64(id:secret)" header.
  static std::pair<std::string, std::string> Basic(const std::string& id, const std::string& secret);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<TestRedis> redis_;
  std::shared_ptr<repositories::UserRepository> user_repo_;
  std::shared_ptr<repositories::OAuthRepository> oauth_repo_;
  std::shared_ptr<repositories::PositionRepository> position_repo_;
  std::shared_ptr<services::Service> svc_;
  std::shared_ptr<services::KeyRing> keys_;
  std::shared_ptr<services::SecondFactors> second_factors_;
  std::unique_ptr<PgProxy> proxy_;
  std::shared_ptr<services::Outbox> outbox_;  // stopped before the stores go
};

}  // namespace latchkey::testing
