// The real binary, started as a child process with an environment of the
// test's own, in a working directory of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/app.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/sockets.h"
#include "support/stores.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
 protected:
  static Env baseEnv() { return BaseServiceEnv(); }

  // Runs the binary to its end and returns its exit status and messages.
  std::pair<std::optional<int>, std::vector<std::string>> runToEnd(const Env& env) {
    ServiceProcess p(env, dir_);
    auto status = p.Wait();
    return {status, p.LogMessages()};
  }

  ScratchDir dir_{"startup"};
};

TEST_F(StartupTest, ConfigurationProblemsAreOneFatalLine) {
  struct Case {
    const char* name;
    Env env;
    std::string want;
  };
  Env bad_ttl = baseEnv();
  bad_ttl["POSTGRES_URL"] = "postgres://127.0.0.1:1/none";
  bad_ttl["REDIS_URL"] = "redis://127.0.0.1:1";
  bad_ttl["JWT_TTL"] = "1 day";
  Env bad_issuer = bad_ttl;
  bad_issuer.erase("JWT_TTL");
  bad_issuer["ISSUER_URL"] = "http://id.example.test/?a=b";
  bad_issuer["KEY_ENCRYPTION_KEY"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  Env only_path;
  if (const char* v = std::getenv("PATH")) only_path["PATH"] = v;
  const Case cases[] = {
      {"nothing set", only_path,
       "config: env: required environment variable \"FRONTEND_URL\" is not set; "
       "required environment variable \"POSTGRES_URL\" is not set; "
       "required environment variable \"POSTGRES_MIGRATION_FILE_PATH\" is not set; "
       "required environment variable \"REDIS_URL\" is not set; "
       "required environment variable \"CLIENT_ID\" is not set; "
       "required environment variable \"CLIENT_SECRET\" is not set; "
       "required environment variable \"JWT_SECRET\" is not set"},
      {"stores missing", baseEnv(),
       "config: env: required environment variable \"POSTGRES_URL\" is not set; required environment variable "
       "\"REDIS_URL\" is not set"},
      {"bad lifetime", bad_ttl,
       "config: env: parse error on field \"TTL\" of type \"duration\": unable to parse duration: unknown unit "
       "\" day\" in duration \"1 day\""},
      {"issuer over plain http", bad_issuer,
       "config: env: parse error on field \"IssuerURL\" of type \"URL\": \"http://id.example.test/?a=b\" must use "
       "https, or http on localhost, 127.0.0.1 or [::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, messages] = runToEnd(c.env);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(messages, std::vector<std::string>{c.want});
  }
}

TEST_F(StartupTest, StoreProblemsEndWithTheLineOfTheirStep) {
  TestDatabase database;
  LoopbackListener silent_pg, silent_redis;
  struct Case {
    const char* name;
    Env set;
    std::string want_prefix;
    std::string want_inside = "";
  };
  const std::string pg = database.URL();
  const std::string redis = TestRedisBaseURL();
  const Case cases[] = {
      {"unparsable PostgreSQL URL",
       {{"POSTGRES_URL", "postgres://%zz"}, {"REDIS_URL", redis}},
       "postgres: failed to create DB: "},
      // libpq's refusal carries a second, tab-indented line: it joins the first.
      {"PostgreSQL on a closed port",
       {{"POSTGRES_URL", "postgres://postgres@127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/db"},
        {"REDIS_URL", redis}},
       "postgres: failed to connect to DB: ",
       "Connection refused Is the server running"},
      {"PostgreSQL that never answers",
       {{"POSTGRES_URL", "postgres://postgres@127.0.0.1:" + std::to_string(silent_pg.Port()) + "/db"},
        {"REDIS_URL", redis}},
       "postgres: failed to connect to DB: "},
      {"missing migration file",
       {{"POSTGRES_URL", pg}, {"REDIS_URL", redis}, {"POSTGRES_MIGRATION_FILE_PATH", (dir_ / "none.sql").string()}},
       "migrations: failed to execute migrations: "},
      {"Redis URL of another scheme",
       {{"POSTGRES_URL", pg}, {"REDIS_URL", "http://127.0.0.1:6379"}},
       "redis: invalid Redis URL: "},
      {"Redis that never answers",
       {{"POSTGRES_URL", pg}, {"REDIS_URL", "redis://127.0.0.1:" + std::to_string(silent_redis.Port())}},
       "redis: failed to connect to Redis: "},
      {"seeded redirect address that only begins like loopback",
       {{"POSTGRES_URL", pg}, {"REDIS_URL", redis}, {"CLIENT_REDIRECT_URIS", "http://127.0.0.1.evil.example/cb"}},
       "seed client: CLIENT_REDIRECT_URIS: ",
       "\"http://127.0.0.1.evil.example/cb\" has a malformed host or port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = baseEnv();
    for (const auto& [k, v] : c.set) env[k] = v;
    auto [status, messages] = runToEnd(env);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    EXPECT_TRUE(messages[0].starts_with(c.want_prefix)) << messages[0];
    EXPECT_GT(messages[0].size(), c.want_prefix.size()) << "the cause is missing";
    EXPECT_NE(messages[0].find(c.want_inside), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].find('\t'), std::string::npos) << messages[0];
  }
  // Nothing was registered: the client is seeded only after every store is up.
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM oauth_clients"), "0");
}

TEST_F(StartupTest, AFailingClientRegistrationIsTheSeedClientLine) {
  // A migration file that creates no tables: every step up to the client
  // registration succeeds, and the registration finds no table to write to.
  TestDatabase database(false);
  TestRedis redis;
  std::ofstream(dir_ / "empty.sql") << "-- nothing yet\n";
  Env env = baseEnv();
  env["POSTGRES_URL"] = database.URL();
  env["REDIS_URL"] = redis.URL();
  env["POSTGRES_MIGRATION_FILE_PATH"] = (dir_ / "empty.sql").string();
  auto [status, messages] = runToEnd(env);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(messages,
            std::vector<std::string>{"seed client: ERROR: relation \"oauth_clients\" does not exist (SQLSTATE 42P01)"});
}

TEST_F(StartupTest, AnAddressInUseFailsAfterTheStartingLine) {
  TestDatabase database;
  TestRedis redis;
  LoopbackListener taken;
  Env env = baseEnv();
  env["POSTGRES_URL"] = database.URL();
  env["REDIS_URL"] = redis.URL();
  env["SERVER_ADDR"] = "127.0.0.1:" + std::to_string(taken.Port());
  auto [status, messages] = runToEnd(env);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], "starting server on " + env["SERVER_ADDR"]);
  EXPECT_TRUE(messages[1].starts_with("server: ")) << messages[1];
  EXPECT_GT(messages[1].size(), std::string("server: ").size());
  // The steps before serving did their work and are not undone.
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM oauth_clients WHERE client_id = 'startup-client'"), "1");
}

// Introspection answers only to an authenticated client, which makes it a
// probe for whether a secret authenticates.
int introspectStatus(unsigned short port, const std::string& secret) {
  auto r =
      SendRequest(port, "POST", "/oauth/introspect", "token=unknown",
                  {{"Content-Type", "application/x-www-form-urlencoded"}, TestApp::Basic("startup-client", secret)});
  EXPECT_TRUE(r.has_value()) << ErrorText(r.error());
  return r ? r->status : 0;
}

TEST_F(StartupTest, ServesAndKeepsTheSeededClientInStepWithTheSettings) {
  TestDatabase database;
  TestRedis redis;
  Env env = baseEnv();
  env["POSTGRES_URL"] = database.URL();
  env["REDIS_URL"] = redis.URL();
  // The client comes from a .env file in the working directory.
  env.erase("CLIENT_ID");
  env.erase("CLIENT_SECRET");
  std::ofstream(dir_ / ".env") << "CLIENT_ID=startup-client\n"
                               << "CLIENT_SECRET='first secret'\n"
                               << "CLIENT_GRANT_TYPES=authorization_code,refresh_token\n";
  const unsigned short port = PortOf(env["SERVER_ADDR"]);
  const std::string where = "SELECT %s FROM oauth_clients WHERE client_id = 'startup-client'";
  auto column = [&](const std::string& c) { return database.Scalar(std::regex_replace(where, std::regex("%s"), c)); };

  {
    ServiceProcess p(env, dir_);
    ASSERT_TRUE(p.WaitForStderr("starting server on " + env["SERVER_ADDR"] + "\n")) << p.Stderr();
    // The line is written just before the server binds; retry until it does.
    Result<ClientResponse> r;
    for (auto deadline = std::chrono::steady_clock::now() + kReadyBound; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      r = SendRequest(port, "GET", "/");
      if (r) break;
    }
    ASSERT_TRUE(r.has_value()) << ErrorText(r.error()) << "\n" << p.Stderr();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found");

    EXPECT_EQ(column("count(*)"), "1");
    EXPECT_EQ(column("trusted"), "t");
    EXPECT_EQ(column("is_active"), "t");
    EXPECT_EQ(column("name"), "Basic Client");
    EXPECT_EQ(column("redirect_uris::text"), "null");
    EXPECT_EQ(column("grant_types::text"), R"(["authorization_code","refresh_token"])");
    EXPECT_TRUE(column("client_secret").starts_with("$2a$10$"));
    EXPECT_EQ(introspectStatus(port, "first secret"), 200);
    EXPECT_EQ(introspectStatus(port, "second secret"), 401);
    p.Stop();
    auto messages = p.LogMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "starting server on " + env["SERVER_ADDR"]);
  }

  // Restart with another secret and name in the environment, which wins over
  // the .env file.
  env["CLIENT_SECRET"] = "second secret";
  env["CLIENT_NAME"] = "Renamed";
  env["CLIENT_REDIRECT_URIS"] = "http://localhost:3000/callback";
  {
    ServiceProcess p(env, dir_);
    ASSERT_TRUE(p.WaitForStderr("starting server on ")) << p.Stderr();
    ASSERT_TRUE(WaitUntilServing(port)) << p.Stderr();
    EXPECT_EQ(column("count(*)"), "1");
    EXPECT_EQ(column("name"), "Renamed");
    EXPECT_EQ(column("redirect_uris::text"), R"(["http://localhost:3000/callback"])");
    EXPECT_EQ(introspectStatus(port, "second secret"), 200);
    EXPECT_EQ(introspectStatus(port, "first secret"), 401);
    p.Stop();
  }
}

TEST_F(StartupTest, AnIssuerStartsWithSigningKeysThatOnlyItsKeyEncryptionKeyOpens) {
  TestDatabase database;
  TestRedis redis;
  Env env = baseEnv();
  env["POSTGRES_URL"] = database.URL();
  env["REDIS_URL"] = redis.URL();
  env["ISSUER_URL"] = "https://id.latchkey.test";
  env["KEY_ENCRYPTION_KEY"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const unsigned short port = PortOf(env["SERVER_ADDR"]);
  {
    ServiceProcess p(env, dir_);
    ASSERT_TRUE(p.WaitForStderr("starting server on ")) << p.Stderr();
    ASSERT_TRUE(WaitUntilServing(port)) << p.Stderr();
    auto r = SendRequest(port, "GET", "/.well-known/jwks.json");
    ASSERT_TRUE(r.has_value()) << ErrorText(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(boost::json::parse(r->body).at("keys").as_array().size(), 3u) << r->body;
    p.Stop();
    auto messages = p.LogMessages();
    ASSERT_GE(messages.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(messages[i].starts_with(R"({"audit":"create_signing_key")")) << messages[i];
    EXPECT_EQ(messages[3], "starting server on " + env["SERVER_ADDR"]);
  }
  env["KEY_ENCRYPTION_KEY"] = "HxAREhMUFRYXGBkaGxwdHh8AAQIDBAUGBwgJCgsMDQ4=";
  auto [status, messages] = runToEnd(env);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
  EXPECT_TRUE(messages[0].starts_with("signing keys: open signing key ")) << messages[0];
  EXPECT_TRUE(messages[0].ends_with(": sealed secret does not open")) << messages[0];
}

}  // namespace
}  // namespace latchkey::testing
