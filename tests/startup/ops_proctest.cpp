// The operations listener of the real binary: probes on their own address,
// readiness that follows the stores, and metrics that promtool accepts and
// that count the requests the test made.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "support/app.h"
#include "support/http_client.h"
#include "support/private_stores.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/sockets.h"
#include "support/stores.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every sample of an exposition by its series ("name{labels}").
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    const auto blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = ServiceEnvWithFlow(database_.URL(), redis_.URL());
    port_ = PortOf(env_["SERVER_ADDR"]);
    ops_port_ = PortOf(env_["OPS_ADDR"]);
  }

  ClientResponse get(unsigned short port, const std::string& target) {
    auto r = SendRequest(port, "GET", target);
    EXPECT_TRUE(r.has_value()) << target << ": " << ErrorText(r.error());
    return r ? *r : ClientResponse{};
  }

  TestDatabase database_;
  TestRedis redis_;
  ScratchDir dir_{"ops"};
  Env env_;
  unsigned short port_ = 0;
  unsigned short ops_port_ = 0;
};

TEST_F(OpsTest, ProbesAnswerOnTheirOwnAddressOnly) {
  ServiceProcess p(env_, dir_);
  ASSERT_TRUE(WaitUntilServing(port_)) << p.Stderr();
  struct Case {
    const char* name;
    bool ops;
    const char* target;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"liveness", true, "/livez", 200, "ok"},
      {"readiness", true, "/readyz", 200, R"({"postgres":"ok","redis":"ok"})"},
      {"unknown operations path", true, "/nowhere", 404, "404 page not found"},
      {"no liveness on the public port", false, "/livez", 404, "404 page not found"},
      {"no readiness on the public port", false, "/readyz", 404, "404 page not found"},
      {"no metrics on the public port", false, "/metrics", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientResponse r = get(c.ops ? ops_port_ : port_, c.target);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
  }
  EXPECT_EQ(get(ops_port_, "/readyz").Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(get(ops_port_, "/metrics").Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
}

TEST_F(OpsTest, ReadinessFollowsRedisWithoutARestartOfTheService) {
  const int redis_port = FreeLoopbackPort();
  const std::string url = "redis://127.0.0.1:" + std::to_string(redis_port);
  PrivateRedis redis({"--port", std::to_string(redis_port), "--bind", "127.0.0.1"}, url);
  ASSERT_TRUE(redis.Start());
  env_["REDIS_URL"] = url;
  ServiceProcess p(env_, dir_);
  ASSERT_TRUE(WaitUntilServing(port_)) << p.Stderr();
  EXPECT_EQ(get(ops_port_, "/readyz").status, 200);

  redis.Stop();
  ClientResponse down = get(ops_port_, "/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, R"({"postgres":"ok","redis":"unreachable"})");
  // The cause is in the log, never in the answer.
  EXPECT_TRUE(p.WaitForStderr("readiness: redis: ")) << p.Stderr();
  EXPECT_EQ(get(ops_port_, "/livez").status, 200);

  ASSERT_TRUE(redis.Start());
  EXPECT_TRUE(Eventually([&] { return get(ops_port_, "/readyz").status == 200; })) << p.Stderr();
  EXPECT_FALSE(p.Exited());
}

TEST_F(OpsTest, OffTurnsTheListenerOff) {
  env_["OPS_ADDR"] = "off";
  ServiceProcess p(env_, dir_);
  ASSERT_TRUE(WaitUntilServing(port_)) << p.Stderr();
  EXPECT_FALSE(SendRequest(ops_port_, "GET", "/livez").has_value());
}

// promtool's verdict on an exposition: its output, empty when it accepts it.
std::string promtoolComplaints(const fs::path& dir, const std::string& text) {
  const fs::path file = dir / "metrics.txt";
  std::ofstream(file) << text;
  const std::string command = "promtool check metrics < '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run promtool";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  const int status = ::pclose(pipe);
  if (status != 0 && out.empty()) out = "promtool exited with " + std::to_string(status);
  return out;
}

TEST_F(OpsTest, MetricsPassPromtoolAndCountTheRequestsMade) {
  // Every client authentication then checks the secret with bcrypt.
  env_["CLIENT_AUTH_CACHE_TTL"] = "0";
  ServiceProcess p(env_, dir_);
  ASSERT_TRUE(WaitUntilServing(port_)) << p.Stderr();
  const std::string before_text = get(ops_port_, "/metrics").body;
  EXPECT_EQ(promtoolComplaints(dir_, before_text), "");
  const auto before = samples(before_text);

  // Known requests: two session reads of unknown tokens, one unmatched path,
  // a whole sign-in with a code exchange and a refresh, the spent refresh
  // token and code presented again; then the rate limits of registration and
  // sign-in are run out.
  const auto basic = TestApp::Basic("startup-client", "first secret");
  CreateAccount(database_, "ops@example.test", "long enough");
  for (const char* token : {"unknown-one", "unknown-two"})
    EXPECT_EQ(get(port_, std::string("/oauth/session/") + token).status, 400);
  EXPECT_EQ(get(port_, "/no/such/path").status, 404);
  const std::string session = AuthorizeSession(port_);
  auto login = SendRequest(port_, "POST", "/oauth/session/login",
                           boost::json::serialize(boost::json::object{
                               {"session", session}, {"email", "ops@example.test"}, {"password", "long enough"}}),
                           {{"Content-Type", "application/json"}});
  ASSERT_TRUE(login.has_value());
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string code = CodeOf(login->body);
  const std::string exchange = FormEncode({{"grant_type", "authorization_code"},
                                           {"code", code},
                                           {"redirect_uri", "https://app.test/cb"},
                                           {"code_verifier", kPKCEVerifier}});
  const ClientHeaders form{{"Content-Type", "application/x-www-form-urlencoded"}, basic};
  auto pair = SendRequest(port_, "POST", "/oauth/token", exchange, form);
  ASSERT_TRUE(pair.has_value());
  ASSERT_EQ(pair->status, 200) << pair->body;
  const std::string refresh_token(boost::json::parse(pair->body).at("refresh_token").as_string());
  const std::string refresh = FormEncode({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  auto refreshed = SendRequest(port_, "POST", "/oauth/token", refresh, form);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->status, 200) << refreshed->body;
  // Spent credentials presented again: the old refresh token, then the code.
  for (const std::string* again : {&refresh, &exchange}) {
    auto refused = SendRequest(port_, "POST", "/oauth/token", *again, form);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400) << refused->body;
  }
  for (int i = 0; i < 6; ++i) {
    auto reg = SendRequest(port_, "POST", "/api/v1/auth/register", "{}", {{"Content-Type", "application/json"}});
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->status, i < 5 ? 400 : 429) << i;
  }
  // Only failed sign-ins count: ten wrong passwords, then the limit.
  const std::string guessed = boost::json::serialize(boost::json::object{
      {"session", AuthorizeSession(port_)}, {"email", "ops@example.test"}, {"password", "a wrong guess"}});
  for (int i = 0; i < 11; ++i) {
    auto refused = SendRequest(port_, "POST", "/oauth/session/login", guessed, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, i < 10 ? 403 : 429) << i;
  }

  // A connection that sends nothing yet counts as open.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(idle, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(
      Eventually([&] { return samples(get(ops_port_, "/metrics").body)["latchkey_http_open_connections"] >= 1; }));
  ::close(idle);

  const std::string after_text = get(ops_port_, "/metrics").body;
  EXPECT_EQ(promtoolComplaints(dir_, after_text), "");
  const auto after = samples(after_text);
  auto moved = [&](const std::string& series) {
    auto b = before.find(series);
    auto a = after.find(series);
    EXPECT_NE(a, after.end()) << series << " is missing";
    if (a == after.end()) return -1.0;
    return a->second - (b == before.end() ? 0.0 : b->second);
  };
  struct Case {
    std::string series;
    double want;
  };
  const Case cases[] = {
      {R"(latchkey_http_requests_total{route="/oauth/session/:token",method="GET",status="4xx"})", 2},
      {R"(latchkey_http_request_duration_seconds_count{route="/oauth/session/:token",method="GET"})", 2},
      {R"(latchkey_http_requests_total{route="unmatched",method="GET",status="4xx"})", 1},
      {R"(latchkey_http_requests_total{route="/oauth/authorize",method="GET",status="3xx"})", 2},
      {R"(latchkey_http_requests_total{route="/oauth/token",method="POST",status="2xx"})", 2},
      {R"(latchkey_http_requests_total{route="/oauth/token",method="POST",status="4xx"})", 2},
      {R"(latchkey_http_requests_total{route="/oauth/session/login",method="POST",status="2xx"})", 1},
      {R"(latchkey_http_requests_total{route="/oauth/session/login",method="POST",status="4xx"})", 11},
      {R"(latchkey_http_requests_total{route="/api/v1/auth/register",method="POST",status="4xx"})", 6},
      {R"(latchkey_ratelimit_refusals_total{limit="login"})", 1},
      {R"(latchkey_ratelimit_refusals_total{limit="register"})", 1},
      {R"(latchkey_oauth_tokens_issued_total{grant="authorization_code"})", 1},
      {R"(latchkey_oauth_tokens_issued_total{grant="refresh_token"})", 1},
      {R"(latchkey_oauth_spend_refusals_total{credential="authorization_code"})", 1},
      {R"(latchkey_oauth_spend_refusals_total{credential="refresh_token"})", 1},
      // The passwords of the eleven sign-ins that reached the check and the
      // client secret of four token requests.
      {"latchkey_bcrypt_verification_duration_seconds_count", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(moved(c.series), c.want);
  }
  EXPECT_EQ(after.at("latchkey_http_requests_in_flight"), 0);
  EXPECT_EQ(after.at("latchkey_http_requests_shed_total"), 0);
  EXPECT_GE(after.at("latchkey_postgres_pool_open_connections"), 1);
  EXPECT_GE(after.at("latchkey_postgres_pool_max_connections"), after.at("latchkey_postgres_pool_open_connections"));
  EXPECT_EQ(after.at("latchkey_postgres_pool_in_use_connections"), 0);
  EXPECT_EQ(after.at("latchkey_postgres_pool_waiting_callers"), 0);
  EXPECT_EQ(after.at("latchkey_postgres_pool_connect_failures_total"), 0);
  EXPECT_GE(after.at("latchkey_redis_pool_open_connections"), 1);
  EXPECT_EQ(after.at("latchkey_redis_pool_in_use_connections"), 0);
  EXPECT_EQ(after.at("latchkey_redis_pool_connect_failures_total"), 0);
  EXPECT_NE(after_text.find("\nlatchkey_build_info{version=\""), std::string::npos);
  // No raw path of a session token ever becomes a label.
  EXPECT_EQ(after_text.find("unknown-one"), std::string::npos);
}

}  // namespace
}  // namespace latchkey::testing
