// A refresh during which a store goes away loses no grant: the request is a
// server error, and the old refresh token refreshes once the store is back.
// Each store is a server of the test's own, stopped at the exact step of the
// rotation by a repository that stops it on the way in.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "db/pg.h"
#include "db/pg_migrations.h"
#include "db/redis.h"
#include "models/api_error.h"
#include "repositories/oauth_repository.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "services/helpers.h"
#include "services/service.h"
#include "support/codes.h"
#include "support/private_stores.h"
#include "support/sockets.h"
#include "support/stores.h"
#include "support/users.h"

namespace latchkey::services {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// The real repository, with a hook run once at the start of a step.
class HookedRepository : public repositories::OAuthRepository {
 public:
  using OAuthRepository::OAuthRepository;
  std::function<void()> before_read;    // ReadRefreshExchange
  std::function<void()> before_rotate;  // RotateRefreshToken

  Result<repositories::ExchangeRead<models::RefreshTokenRow>> ReadRefreshExchange(const std::string& client_id,
                                                                                  const std::string& hash) override {
    fire(before_read);
    return OAuthRepository::ReadRefreshExchange(client_id, hash);
  }
  Result<repositories::SpendResult> RotateRefreshToken(const UUID& spent,
                                                       const models::RefreshTokenRow& next) override {
    fire(before_rotate);
    return OAuthRepository::RotateRefreshToken(spent, next);
  }

 private:
  static void fire(std::function<void()>& hook) {
    if (!hook) return;
    auto run = std::move(hook);
    hook = nullptr;
    run();
  }
};

// A user, a public client and a first pair on the given stores.
struct Grant {
  std::shared_ptr<HookedRepository> oauth;
  std::unique_ptr<Service> svc;
  TokenPair pair;
};

Grant IssueGrant(std::shared_ptr<db::PgPool> pool, std::shared_ptr<db::RedisClient> redis) {
  Grant g;
  auto users = repositories::NewUserRepository(pool);
  g.oauth = std::make_shared<HookedRepository>(pool);
  g.svc = std::make_unique<Service>(users, g.oauth, repositories::NewPositionRepository(pool), std::move(redis),
                                    TokenConfig{1h, 7h});
  const UUID user = testing::NewTestUser(*users, "ada@example.test");
  models::OAuthClient c;
  c.ClientID = "app";
  c.Name = "App";
  c.RedirectURIs = R"(["https://app.test/cb"])";
  c.GrantTypes = R"(["authorization_code","refresh_token"])";
  c.Scopes = R"(["profile:read"])";
  auto client = g.oauth->CreateOAuthClient(c);
  EXPECT_TRUE(client.has_value());
  if (user == NilUUID() || !client) return g;

  const std::string code = testing::StoreTestCode(*g.oauth, user, client->ID, R"(["profile:read"])", kChallenge);
  auto pair = g.svc->ExchangeCode(ClientAuth{"app", "", false}, code, "https://app.test/cb", kVerifier);
  EXPECT_TRUE(pair.has_value()) << ErrorText(pair.error());
  if (pair) g.pair = *pair;
  return g;
}

// Redis dies after the refresh token was read, before the new access token
// is stored: nothing is spent.
TEST(RefreshOutageTest, RedisStoppedMidRefresh) {
  const int port = testing::FreeLoopbackPort();
  const std::string url = "redis://127.0.0.1:" + std::to_string(port);
  testing::PrivateRedis server({"--port", std::to_string(port), "--bind", "127.0.0.1"}, url);
  ASSERT_TRUE(server.Start());
  auto options = db::ParseRedisURL(url);
  ASSERT_TRUE(options.has_value());
  options->dial_timeout = 500ms;
  testing::TestDatabase database;
  Grant g = IssueGrant(database.Pool(), std::make_shared<db::RedisClient>(*options));
  ASSERT_FALSE(g.pair.RefreshToken.empty());
  const ClientAuth auth{"app", "", false};

  g.oauth->before_read = [&] { server.Stop(); };
  auto during = g.svc->ExchangeRefreshToken(auth, g.pair.RefreshToken);
  ASSERT_FALSE(during.has_value());
  EXPECT_TRUE(models::IsInternal(during.error()));
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM refresh_tokens WHERE spent_at IS NULL"), "1");

  ASSERT_TRUE(server.Start());
  auto after = g.svc->ExchangeRefreshToken(auth, g.pair.RefreshToken);
  ASSERT_TRUE(after.has_value()) << ErrorText(after.error());
  EXPECT_TRUE(g.svc->ValidateAccessToken(after->AccessToken).has_value());
}

// PostgreSQL dies after the new access token is in Redis, before the
// rotation commits: the access token is taken back and the old refresh token
// still refreshes once the server is back.
TEST(RefreshOutageTest, PostgresStoppedMidRefresh) {
  testing::PrivatePostgres server;
  ASSERT_TRUE(server.Start());
  auto pool = db::PgPool::Create(server.URL());
  ASSERT_TRUE(pool.has_value());
  ASSERT_EQ(db::RunMigrations(testing::SchemaPath(), **pool), nullptr);
  testing::TestRedis redis;
  Grant g = IssueGrant(*pool, redis.Client());
  ASSERT_FALSE(g.pair.RefreshToken.empty());
  const ClientAuth auth{"app", "", false};

  g.oauth->before_rotate = [&] { ASSERT_TRUE(server.Stop()); };
  auto during = g.svc->ExchangeRefreshToken(auth, g.pair.RefreshToken);
  ASSERT_FALSE(during.has_value());
  EXPECT_TRUE(models::IsInternal(during.error()));
  auto keys = redis.Client()->Do({"KEYS", "access_token:*"});
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->elements.size(), 1u) << "only the first pair's access token is left";

  // While the server is down, a refresh is a server error too, never a
  // verdict on the token.
  auto down = g.svc->ExchangeRefreshToken(auth, g.pair.RefreshToken);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(models::IsInternal(down.error()));

  ASSERT_TRUE(server.Start());
  auto after = g.svc->ExchangeRefreshToken(auth, g.pair.RefreshToken);
  ASSERT_TRUE(after.has_value()) << ErrorText(after.error());
  EXPECT_TRUE(g.svc->ValidateAccessToken(after->AccessToken).has_value());
}

}  // namespace
}  // namespace latchkey::services
