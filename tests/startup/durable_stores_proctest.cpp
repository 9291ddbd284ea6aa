// The stores that scripts/run starts keep what the service wrote through a
// crash: PostgreSQL and Redis are killed with SIGKILL after a registration
// and a sign-in, started again, and the account and its access token still
// work. The stores come from scripts/lib/stores.sh in its durable mode, on
// ports and in a folder of the test's own.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "db/pg.h"
#include "db/redis.h"
#include "support/app.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sockets.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int shell(const std::string& script) {
  const std::string command = "bash -c '. \"" LATCHKEY_SOURCE_DIR "/scripts/lib/stores.sh\" && " + script + "'";
  return std::system(command.c_str());
}

// Reaped: a zombie would still look alive to the start scripts.
bool gone(pid_t pid) {
  ::waitpid(pid, nullptr, WNOHANG);
  return !fs::exists("/proc/" + std::to_string(pid));
}

// pid and every process whose parent it is, killed at once.
void killTree(pid_t pid) {
  std::set<pid_t> victims{pid};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      victims.insert(static_cast<pid_t>(std::stoi(name)));
    }
  }
  for (pid_t v : victims) ::kill(v, SIGKILL);
  for (pid_t v : victims) {
    for (int i = 0; i < 500 && !gone(v); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone(v)) << "process " << v << " outlived SIGKILL";
  }
}

pid_t firstNumberIn(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  EXPECT_GT(pid, 0) << file;
  return static_cast<pid_t>(pid);
}

class DurableStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stores run as daemons; as their subreaper this process can reap
    // them once killed, so that no zombie keeps its pid looking alive to the
    // start scripts.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    dir_ = fs::temp_directory_path() / ("latchkey_durable_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    pg_port_ = FreeLoopbackPort();
    redis_port_ = FreeLoopbackPort();
    ASSERT_EQ(startStores(), 0);
    auto admin = db::PgPool::Create(adminURL());
    ASSERT_TRUE(admin.has_value());
    ASSERT_FALSE((*admin)->ExecSimple("CREATE DATABASE latchkey"));
  }
  void TearDown() override {
    (void)shell("stop_postgres \"" + (dir_ / "pg").string() + "\"; stop_redis \"" + (dir_ / "redis").string() + "\"");
    // stop_redis does not wait for the server to go, and a server on its way
    // out may still write its files: removal is tried until nothing is left.
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove_all(dir_, ec), fs::exists(dir_)); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  int startStores() {
    return shell("start_postgres \"" + (dir_ / "pg").string() + "\" " + std::to_string(pg_port_) +
                 " durable && start_redis \"" + (dir_ / "redis").string() + "\" " + std::to_string(redis_port_) +
                 " durable");
  }
  std::string adminURL() const { return "postgres://postgres@127.0.0.1:" + std::to_string(pg_port_) + "/postgres"; }
  std::string pgURL() const { return "postgres://postgres@127.0.0.1:" + std::to_string(pg_port_) + "/latchkey"; }
  std::string redisURL() const { return "redis://127.0.0.1:" + std::to_string(redis_port_) + "/0"; }

  // Kills both stores the way a power cut or the OOM killer would.
  void crashStores() {
    auto pool = db::PgPool::Create(pgURL());
    ASSERT_TRUE(pool.has_value());
    auto rows = (*pool)->Query(db::Statement{nullptr, "SELECT current_setting('data_directory')"}, {});
    ASSERT_TRUE(rows.has_value());
    const fs::path data(std::string(rows->Text(0, 0)));
    pool->reset();
    killTree(firstNumberIn(data / "postmaster.pid"));
    killTree(firstNumberIn(dir_ / "redis" / "redis.pid"));
  }

  fs::path dir_;
  int pg_port_ = 0;
  int redis_port_ = 0;
};

TEST_F(DurableStoresTest, AnAccountAndItsAccessTokenSurviveKilledStores) {
  // The settings that make it so.
  {
    auto pool = db::PgPool::Create(pgURL());
    ASSERT_TRUE(pool.has_value());
    for (const char* setting : {"fsync", "full_page_writes", "synchronous_commit"}) {
      SCOPED_TRACE(setting);
      auto rows = (*pool)->Query(db::Statement{nullptr, "SELECT current_setting($1)"}, {std::string(setting)});
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(rows->Text(0, 0), "on");
    }
    auto redis = db::ParseRedisURL(redisURL());
    ASSERT_TRUE(redis.has_value());
    db::RedisClient client(*redis);
    auto aof = client.Do({"CONFIG", "GET", "append*"});
    ASSERT_TRUE(aof.has_value());
    std::map<std::string, std::string> config;
    for (std::size_t i = 0; i + 1 < aof->elements.size(); i += 2)
      config[aof->elements[i].str] = aof->elements[i + 1].str;
    EXPECT_EQ(config["appendonly"], "yes");
    EXPECT_EQ(config["appendfsync"], "everysec");
  }

  Env env = ServiceEnvWithFlow(pgURL(), redisURL());
  const unsigned short port = PortOf(env["SERVER_ADDR"]);
  const auto basic = TestApp::Basic("startup-client", "first secret");
  std::string access_token;
  {
    ServiceProcess p(env, dir_);
    ASSERT_TRUE(WaitUntilServing(port)) << p.Stderr();
    auto r = SendRequest(port, "POST", "/api/v1/auth/register",
                         R"({"email":"kept@example.test","password":"long enough","first_name":"Kept",)"
                         R"("second_name":"Safe","sex":"MALE"})",
                         {{"Content-Type", "application/json"}, basic});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 201) << r->body;

    const std::string session = AuthorizeSession(port);
    r = SendRequest(port, "POST", "/oauth/session/login",
                    boost::json::serialize(boost::json::object{
                        {"session", session}, {"email", "kept@example.test"}, {"password", "long enough"}}),
                    {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string code = CodeOf(r->body);
    r = SendRequest(port, "POST", "/oauth/token",
                    FormEncode({{"grant_type", "authorization_code"},
                                {"code", code},
                                {"redirect_uri", "https://app.test/cb"},
                                {"code_verifier", kPKCEVerifier}}),
                    {{"Content-Type", "application/x-www-form-urlencoded"}, basic});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
    access_token = std::string(boost::json::parse(r->body).at("access_token").as_string());
    p.Stop();
  }

  crashStores();
  ASSERT_EQ(startStores(), 0);

  ServiceProcess p(env, dir_);
  ASSERT_TRUE(WaitUntilServing(port)) << p.Stderr();
  auto me = SendRequest(port, "GET", "/api/v1/me", "", {TestApp::Bearer(access_token)});
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->status, 200) << me->body;
  EXPECT_NE(me->body.find("\"email\":\"kept@example.test\""), std::string::npos) << me->body;
}

}  // namespace
}  // namespace latchkey::testing
