// Start-up beside a long reader of the database (what pg_dump is): starting
// another instance or running an operator command must not stall the
// instance that serves, and a schema change that would have to wait fails
// start-up with one line instead of queueing everyone behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "db/pg_migrations.h"
#include "support/app.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/run_binary.h"
#include "support/scratch_dir.h"
#include "support/stores.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MigrationsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateAccount(database_, "reader@example.test", "correct horse"); }

  // An instance's settings; its requests end by a short deadline, so that a
  // request stuck behind a lock shows as a failure soon.
  Env instanceEnv() const {
    Env env = ServiceEnvWithFlow(database_.URL(), redis_.URL());
    env["REQUEST_TIMEOUT"] = "3s";
    return env;
  }

  // Sign-in and code exchange on the instance at port: its refresh token.
  std::string FirstRefreshToken(unsigned short port) {
    const std::string session = AuthorizeSession(port);
    auto login =
        SendRequest(port, "POST", "/oauth/session/login",
                    boost::json::serialize(boost::json::object{
                        {"session", session}, {"email", "reader@example.test"}, {"password", "correct horse"}}),
                    {{"Content-Type", "application/json"}});
    if (!login || login->status != 200) return "";
    auto token = SendRequest(port, "POST", "/oauth/token",
                             FormEncode({{"grant_type", "authorization_code"},
                                         {"code", CodeOf(login->body)},
                                         {"redirect_uri", "https://app.test/cb"},
                                         {"code_verifier", kPKCEVerifier}}),
                             {{"Content-Type", "application/x-www-form-urlencoded"}, basic_});
    if (!token || token->status != 200) return "";
    return JSONField(token->body, "refresh_token");
  }

  // Refreshes on the instance at port, one after the other, until stopped:
  // every status seen.
  class RefreshLoop {
   public:
    RefreshLoop(MigrationsProcessTest& test, unsigned short port, std::string refresh)
        : thread_([this, &test, port, refresh = std::move(refresh)]() mutable {
            while (!stop_.load()) {
              auto r = SendRequest(port, "POST", "/oauth/token",
                                   FormEncode({{"grant_type", "refresh_token"}, {"refresh_token", refresh}}),
                                   {{"Content-Type", "application/x-www-form-urlencoded"}, test.basic_});
              statuses_.push_back(r ? r->status : -1);
              if (r && r->status == 200) refresh = JSONField(r->body, "refresh_token");
              std::this_thread::sleep_for(50ms);
            }
          }) {}
    // Stops the loop; the statuses it saw.
    std::vector<int> Stop() {
      stop_.store(true);
      thread_.join();
      return statuses_;
    }

   private:
    std::atomic<bool> stop_{false};
    std::vector<int> statuses_;
    std::thread thread_;
  };

  // A transaction that holds the weakest lock on every table until it ends,
  // as pg_dump's does.
  db::Transaction OpenReader() {
    auto tx = database_.Pool()->Begin();
    EXPECT_TRUE(tx.has_value());
    EXPECT_EQ(tx->ExecSimple("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ; "
                             "DO $$ BEGIN EXECUTE (SELECT 'LOCK TABLE ' || string_agg(quote_ident(tablename), ', ') "
                             "|| ' IN ACCESS SHARE MODE' FROM pg_tables WHERE schemaname = 'public'); END $$"),
              nullptr);
    return std::move(*tx);
  }

  static void ExpectAllServed(const std::vector<int>& statuses) {
    EXPECT_GE(statuses.size(), 3u);
    for (int status : statuses) EXPECT_EQ(status, 200);
  }

  ScratchDir dir_{"migrations"};
  TestDatabase database_;
  TestRedis redis_;
  const std::pair<std::string, std::string> basic_ = TestApp::Basic("startup-client", "first secret");
};

TEST_F(MigrationsProcessTest, StartsBesideALongReaderStallNothing) {
  const Env first_env = instanceEnv();
  const unsigned short port = PortOf(first_env.at("SERVER_ADDR"));
  ServiceProcess first(first_env, dir_);
  ASSERT_TRUE(WaitUntilServing(port)) << first.Stderr();
  const std::string refresh = FirstRefreshToken(port);
  ASSERT_FALSE(refresh.empty()) << first.Stderr();

  std::optional<db::Transaction> reader = OpenReader();
  {
    SCOPED_TRACE("a second instance starts");
    RefreshLoop loop(*this, port, refresh);
    const Env second_env = instanceEnv();
    ServiceProcess second(second_env, dir_);
    EXPECT_TRUE(WaitUntilServing(PortOf(second_env.at("SERVER_ADDR")), 30s)) << second.Stderr();
    std::this_thread::sleep_for(300ms);
    ExpectAllServed(loop.Stop());
  }
  std::string refresh_now = FirstRefreshToken(port);
  {
    SCOPED_TRACE("an operator command runs");
    RefreshLoop loop(*this, port, refresh_now);
    std::this_thread::sleep_for(200ms);
    ProcessResult listed = RunBinary({"admin", "list-clients"}, instanceEnv(), dir_);
    EXPECT_EQ(listed.status, 0) << listed.err;
    ExpectAllServed(loop.Stop());
  }

  // A changed file must take locks the reader's lock excludes: start-up
  // fails with one line once the lock timeout passed, and changes nothing.
  const std::string schema = ReadFile(SchemaPath());
  const std::filesystem::path changed = dir_ / "schema.sql";
  std::ofstream(changed) << schema << "\n-- a later version\n";
  Env changed_env = instanceEnv();
  changed_env["POSTGRES_MIGRATION_FILE_PATH"] = changed.string();
  changed_env["POSTGRES_MIGRATION_LOCK_TIMEOUT"] = "300ms";
  {
    SCOPED_TRACE("a schema change waits for the reader");
    refresh_now = FirstRefreshToken(port);
    RefreshLoop loop(*this, port, refresh_now);
    ServiceProcess refused(changed_env, dir_);
    EXPECT_EQ(refused.Wait(), 1);
    const std::vector<std::string> lines = refused.LogMessages();
    ASSERT_EQ(lines.size(), 1u) << refused.Stderr();
    EXPECT_TRUE(lines[0].starts_with(
        "migrations: failed to execute migrations: a lock that the schema change needs is held by another session "
        "(a long transaction or a pg_dump?) and was not granted within 300ms; nothing was changed: "))
        << lines[0];
    EXPECT_NE(lines[0].find("SQLSTATE 55P03"), std::string::npos) << lines[0];
    std::this_thread::sleep_for(300ms);
    ExpectAllServed(loop.Stop());
  }
  EXPECT_EQ(database_.Scalar("SELECT version FROM schema_version"), db::SchemaVersion(schema));

  // Once the reader has ended the change applies.
  reader.reset();
  ServiceProcess applied(changed_env, dir_);
  EXPECT_TRUE(WaitUntilServing(PortOf(changed_env.at("SERVER_ADDR")))) << applied.Stderr();
  EXPECT_EQ(database_.Scalar("SELECT version FROM schema_version"),
            db::SchemaVersion(schema + "\n-- a later version\n"));
}

}  // namespace
}  // namespace latchkey::testing
