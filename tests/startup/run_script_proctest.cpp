// scripts/run as a newcomer meets it: in a fresh copy of the checkout (the
// binary under test as build/latchkey), it starts its own stores, nginx and
// the service on ports of the test's own, and prints last how to make the
// first account. That printed command is then run as printed, from a second
// shell with a clean environment in the checkout.
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "db/pg.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/run_binary.h"
#include "support/sockets.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The last line of what scripts/run prints once the service serves.
const std::string kLastLine = "run: Press Ctrl-C to stop the service and nginx.\n";

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stores run as daemons; as their subreaper this process reaps them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    dir_ = fs::temp_directory_path() / ("latchkey_run_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "build");
    const fs::path source = LATCHKEY_SOURCE_DIR;
    for (const char* part : {"scripts", "migrations", "frontend/www", "frontend/nginx"}) {
      fs::create_directories((dir_ / part).parent_path());
      fs::copy(source / part, dir_ / part, fs::copy_options::recursive);
    }
    fs::create_symlink(LATCHKEY_BINARY, dir_ / "build" / "latchkey");
    pg_port_ = FreeLoopbackPort();
  }
  void TearDown() override {
    const std::string stop =
        "bash -c '. \"$0\"/scripts/lib/stores.sh && stop_postgres \"$0\"/.local/run/pg; "
        "stop_redis \"$0\"/.local/run/redis' \"" +
        dir_.string() + "\"";
    (void)std::system(stop.c_str());
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove_all(dir_, ec), fs::exists(dir_)); ++i) std::this_thread::sleep_for(50ms);
  }

  fs::path dir_;
  int pg_port_ = 0;
};

TEST_F(RunScriptTest, ThePrintedFirstAccountCommandWorksFromAnotherShell) {
  const int service_port = FreeLoopbackPort();
  Env env = InheritedEnv();
  if (const char* home = std::getenv("HOME")) env["HOME"] = home;
  env["LATCHKEY_RUN_NO_BUILD"] = "1";
  env["LATCHKEY_RUN_PG_PORT"] = std::to_string(pg_port_);
  env["LATCHKEY_RUN_REDIS_PORT"] = std::to_string(FreeLoopbackPort());
  const int front_port = FreeLoopbackPort();
  env["LATCHKEY_RUN_FRONTEND_PORT"] = std::to_string(front_port);
  env["SERVER_ADDR"] = "127.0.0.1:" + std::to_string(service_port);
  env["OPS_ADDR"] = "off";
  Child run({"bash", (dir_ / "scripts" / "run").string()}, env, dir_, dir_ / "run.log");
  ASSERT_TRUE(Eventually([&] { return run.Log().ends_with(kLastLine) || !run.Running(); }, 180s)) << run.Log();
  ASSERT_TRUE(run.Running()) << run.Log();

  // The local stores' addresses are in .env, where the binary finds them.
  const std::string dotenv = ReadFile(dir_ / ".env");
  const std::string pg_url = "postgres://postgres@127.0.0.1:" + std::to_string(pg_port_) + "/latchkey";
  EXPECT_NE(dotenv.find("\nPOSTGRES_URL=" + pg_url + "\n"), std::string::npos) << dotenv;

  // Requests leave the screen as it was: their lines go to the service's log.
  for (int i = 0; i < 3; ++i) {
    auto r = SendRequest(static_cast<unsigned short>(service_port), "GET", "/oauth/session/none");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
  }
  const std::string shown = run.Log();
  EXPECT_TRUE(shown.ends_with(kLastLine)) << shown;
  EXPECT_NE(ReadFile(dir_ / ".local" / "run" / "latchkey.log").find("/oauth/session/"), std::string::npos);

  const std::string marker = "build/latchkey admin create-user ";
  const size_t at = shown.rfind(marker);
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string printed = shown.substr(at, shown.find('\n', at) - at);
  EXPECT_NE(printed.find("--email you@example.com"), std::string::npos) << printed;

  Child admin({"env", "-i", "PATH=/usr/bin:/bin", "sh", "-c", "printf '%s\\n' 'first password 1' | " + printed}, {},
              dir_, dir_ / "admin.log");
  ASSERT_EQ(admin.Wait(90s), 0) << printed << "\n" << admin.Log();
  EXPECT_NE(admin.Log().find("user_id="), std::string::npos) << admin.Log();

  auto pool = db::PgPool::Create(pg_url);
  ASSERT_TRUE(pool.has_value());
  auto rows = (*pool)->Query(db::Statement{nullptr, "SELECT count(*) FROM users WHERE email = 'you@example.com'"}, {});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->Text(0, 0), "1");

  // Both demo applications are OpenID clients of the front-end's origin,
  // which nginx makes the issuer's.
  const std::string front = "http://localhost:" + std::to_string(front_port);
  auto demos = (*pool)->Query(
      db::Statement{nullptr,
                    "SELECT string_agg(client_id || ' ' || scopes || ' ' || post_logout_redirect_uris, ' | ' "
                    "ORDER BY client_id) FROM oauth_clients WHERE client_id LIKE 'latchkey-demo%'"},
      {});
  ASSERT_TRUE(demos.has_value());
  EXPECT_EQ(std::string(demos->Text(0, 0)),
            R"(latchkey-demo ["openid","profile","email","profile:read","profile:consent:read"] [")" + front +
                R"(/demo/","http://127.0.0.1:)" + std::to_string(front_port) +
                R"(/demo/"] | latchkey-demo-2 ["openid","profile","email","profile:read","profile:consent:read"] [")" +
                front + R"(/demo2/","http://127.0.0.1:)" + std::to_string(front_port) + R"(/demo2/"])");
  auto discovery = SendRequest(static_cast<unsigned short>(front_port), "GET", "/.well-known/openid-configuration");
  ASSERT_TRUE(discovery.has_value());
  EXPECT_EQ(discovery->status, 200);
  EXPECT_NE(discovery->body.find(R"("issuer":")" + front + "\""), std::string::npos) << discovery->body;

  run.Stop();
  EXPECT_FALSE(run.Running());
}

}  // namespace
}  // namespace latchkey::testing
