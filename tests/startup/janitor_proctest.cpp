// The real binary's janitor: with a short interval it removes expired rows
// in the background and shows what it removed in /metrics.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/http_client.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/stores.h"

namespace latchkey::testing {
namespace {

TEST(JanitorProcessTest, RemovesExpiredRowsInTheBackgroundAndCountsThem) {
  const ScratchDir dir("janitor");
  TestDatabase database;
  TestRedis redis;
  CreateAccount(database, "old@example.test", "correct horse");
  Env env = ServiceEnvWithFlow(database.URL(), redis.URL());
  env["JANITOR_INTERVAL"] = "200ms";
  ServiceProcess p(env, dir);
  ASSERT_TRUE(WaitUntilServing(PortOf(env["SERVER_ADDR"]))) << p.Stderr();

  // Rows as an instance leaves them behind: a refresh token and a code that
  // expired, and a spent refresh token that has not (its reuse must still be
  // recognised).
  const std::string owner =
      "(SELECT id FROM users WHERE email = 'old@example.test'), (SELECT id FROM oauth_clients LIMIT 1)";
  database.Exec(
      "INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, created_at) "
      "SELECT 'expired', " +
      owner + ", '[]', now() - interval '1 minute', now()");
  database.Exec(
      "INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, created_at, "
      "spent_at) SELECT 'spent', " +
      owner + ", '[]', now() + interval '1 hour', now(), now()");
  database.Exec(
      "INSERT INTO authorization_codes (code_hash, user_id, client_id, redirect_uri, scopes, "
      "code_challenge, code_challenge_method, expires_at, created_at) SELECT 'expired', " +
      owner + ", 'x', '[]', 'c', 'S256', now() - interval '1 minute', now()");

  EXPECT_TRUE(Eventually([&] {
    return database.Scalar("SELECT count(*) FROM refresh_tokens WHERE token_hash = 'expired'") == "0" &&
           database.Scalar("SELECT count(*) FROM authorization_codes") == "0";
  })) << p.Stderr();
  EXPECT_EQ(database.Scalar("SELECT token_hash FROM refresh_tokens"), "spent");

  auto metrics = SendRequest(PortOf(env["OPS_ADDR"]), "GET", "/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_NE(metrics->body.find("latchkey_janitor_rows_removed_total{table=\"refresh_tokens\"} 1\n"), std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("latchkey_janitor_rows_removed_total{table=\"authorization_codes\"} 1\n"),
            std::string::npos)
      << metrics->body;
  p.Stop();
}

}  // namespace
}  // namespace latchkey::testing
