// The real binary's two request logs (the access log on standard output, the
// JSON log on standard error) never hold a session token, whatever the method
// and whether a route matched.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/stores.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SessionLogTest, NoLogLineHoldsASessionToken) {
  const ScratchDir dir("session_log");
  TestDatabase database;
  TestRedis redis;
  Env env = BaseServiceEnv();
  env["POSTGRES_URL"] = database.URL();
  env["REDIS_URL"] = redis.URL();
  const unsigned short port = PortOf(env["SERVER_ADDR"]);
  {
    ServiceProcess p(env, dir);
    ASSERT_TRUE(p.WaitForStderr("starting server on ")) << p.Stderr();
    ASSERT_TRUE(WaitUntilServing(port)) << p.Stderr();

    const std::string token = "Zk3tq9sessionTOKENvalue_0123456789";
    struct Case {
      const char* method;
      std::string target;
    };
    const Case cases[] = {
        {"GET", "/oauth/session/" + token},
        {"POST", "/oauth/session/" + token},
        {"DELETE", "/oauth/session/" + token + "?x=1"},
        {"GET", "/oauth/session/" + token + "/more"},
        {"POST", "/oauth/session/approve/" + token},
    };
    for (const Case& c : cases) {
      auto r = SendRequest(port, c.method, c.target);
      ASSERT_TRUE(r.has_value()) << c.method << " " << c.target << ": " << ErrorText(r.error());
    }
    ASSERT_TRUE(SendRequest(port, "GET", "/oauth/session/login").has_value());
    // A request's lines are written once its answer has gone out: wait for
    // all of them.
    const std::string access_line = "\"/oauth/session/:token\"";
    const std::string json_path = R"("path":"/oauth/session/:token")";
    for (auto deadline = std::chrono::steady_clock::now() + kReadyBound;
         (count(p.Stdout(), access_line) < 5 || count(p.Stderr(), json_path) < 5 ||
          count(p.Stdout(), "GET \"/oauth/session/login\"") < 1) &&
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
    }
    p.Stop();

    const std::string out = p.Stdout();
    const std::string err = p.Stderr();
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    EXPECT_EQ(err.find(token), std::string::npos) << err;
    EXPECT_EQ(count(out, access_line), 5u) << out;
    EXPECT_EQ(count(err, json_path), 5u) << err;
    // A fixed session route is logged as it is.
    EXPECT_EQ(count(out, "GET \"/oauth/session/login\""), 1u) << out;
  }
}

}  // namespace
}  // namespace latchkey::testing
