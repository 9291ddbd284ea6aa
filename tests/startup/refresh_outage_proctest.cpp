// The real binary refreshing through store outages: while Redis or
// PostgreSQL is stopped a refresh is a server error, never a verdict on the
// token, and once the store is back the same refresh token refreshes; a
// refresh whose outcome cannot be learnt is "try again", and the retry
// settles it. The stores are servers of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "db/pg.h"
#include "support/app.h"
#include "support/http_client.h"
#include "support/pg_proxy.h"
#include "support/private_stores.h"
#include "support/process.h"
#include "support/sockets.h"

namespace latchkey::testing {
namespace {

// The pair of RFC 7636's example.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

class RefreshOutageProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.Start());
    ASSERT_TRUE(pg_.Start());
    env_ = BaseServiceEnv();
    env_["POSTGRES_URL"] = pg_.URL();
    env_["REDIS_URL"] = redis_url_;
    env_["CLIENT_REDIRECT_URIS"] = "https://app.test/cb";
    env_["CLIENT_GRANT_TYPES"] = "authorization_code,refresh_token";
    port_ = PortOf(env_["SERVER_ADDR"]);
  }

  // Registration, authorization, sign-in and code exchange over HTTP: the
  // refresh token.
  std::string FirstRefreshToken() {
    auto r = SendRequest(port_, "POST", "/api/v1/auth/register",
                         R"({"email":"ada@example.test","password":"long enough","first_name":"Ada",)"
                         R"("second_name":"Test","sex":"FEMALE"})",
                         {{"Content-Type", "application/json"}, basic_});
    EXPECT_TRUE(r.has_value() && r->status == 201);
    r = SendRequest(port_, "GET",
                    std::string("/oauth/authorize?client_id=startup-client&redirect_uri=https%3A%2F%2Fapp.test%2Fcb"
                                "&scope=profile%3Aread&code_challenge=") +
                        kChallenge);
    if (!r || r->status != 302) return "";
    const std::string location = r->Header("location").value_or("");
    const std::string session = location.substr(location.find("session=") + 8);
    r = SendRequest(port_, "POST", "/oauth/session/login",
                    boost::json::serialize(boost::json::object{
                        {"session", session}, {"email", "ada@example.test"}, {"password", "long enough"}}),
                    {{"Content-Type", "application/json"}});
    if (!r || r->status != 200) return "";
    const std::string redirect = JSONField(r->body, "redirect_url");
    std::string code = redirect.substr(redirect.find("code=") + 5);
    code = code.substr(0, code.find('&'));
    r = SendRequest(port_, "POST", "/oauth/token",
                    FormEncode({{"grant_type", "authorization_code"},
                                {"code", code},
                                {"redirect_uri", "https://app.test/cb"},
                                {"code_verifier", kVerifier}}),
                    {{"Content-Type", "application/x-www-form-urlencoded"}, basic_});
    if (!r || r->status != 200) return "";
    return JSONField(r->body, "refresh_token");
  }

  Result<ClientResponse> Refresh(const std::string& token) {
    return SendRequest(port_, "POST", "/oauth/token",
                       FormEncode({{"grant_type", "refresh_token"}, {"refresh_token", token}}),
                       {{"Content-Type", "application/x-www-form-urlencoded"}, basic_});
  }

  const int redis_port_ = FreeLoopbackPort();
  const std::string redis_url_ = "redis://127.0.0.1:" + std::to_string(redis_port_);
  PrivateRedis redis_{{"--port", std::to_string(redis_port_), "--bind", "127.0.0.1"}, redis_url_};
  PrivatePostgres pg_;
  Env env_;
  unsigned short port_ = 0;
  const std::pair<std::string, std::string> basic_ = TestApp::Basic("startup-client", "first secret");
};

TEST_F(RefreshOutageProcessTest, OldRefreshTokenRefreshesAfterEachOutage) {
  ServiceProcess p(env_, redis_.Dir());
  ASSERT_TRUE(WaitUntilServing(port_)) << p.Stderr();
  std::string refresh = FirstRefreshToken();
  ASSERT_FALSE(refresh.empty()) << p.Stderr();

  const std::string serverError = R"({"error":"server_error","error_description":"An unexpected error occurred"})";
  struct Outage {
    const char* store;
    std::function<bool()> stop;
    std::function<bool()> start;
  };
  const Outage outages[] = {
      {"redis",
       [&] {
         redis_.Stop();
         return true;
       },
       [&] { return redis_.Start(); }},
      {"postgres", [&] { return pg_.Stop(); }, [&] { return pg_.Start(); }},
  };
  for (const auto& o : outages) {
    SCOPED_TRACE(o.store);
    ASSERT_TRUE(o.stop());
    auto during = Refresh(refresh);
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->status, 500);
    EXPECT_EQ(during->body, serverError);

    ASSERT_TRUE(o.start());
    auto after = Refresh(refresh);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->status, 200) << after->body;
    refresh = JSONField(after->body, "refresh_token");
    ASSERT_FALSE(refresh.empty());
  }
}

// The database connections run through a proxy that loses a COMMIT's
// answer and then stalls: the service cannot learn whether the rotation
// committed and answers 503 with Retry-After on both refresh endpoints. The
// retry with the same refresh token, once the database answers again, gets
// the pair that committed, through either endpoint.
TEST_F(RefreshOutageProcessTest, UndecidedRefreshIsTryAgainAndTheRetrySettlesIt) {
  PgProxy proxy(pg_.URL());
  env_["POSTGRES_URL"] = proxy.URL();
  // Short, since the stalled commit waits for it, but with room for the
  // sign-in's bcrypt on a busy machine.
  env_["REQUEST_TIMEOUT"] = "3s";
  ServiceProcess p(env_, redis_.Dir());
  ASSERT_TRUE(WaitUntilServing(port_)) << p.Stderr();
  std::string refresh = FirstRefreshToken();
  ASSERT_FALSE(refresh.empty()) << p.Stderr();

  auto viaJSON = [&](const std::string& token) {
    return SendRequest(port_, "POST", "/api/v1/auth/refresh",
                       boost::json::serialize(boost::json::object{{"refresh_token", token}}),
                       {{"Content-Type", "application/json"}, basic_});
  };
  struct Case {
    const char* endpoint;
    std::function<Result<ClientResponse>(const std::string&)> refresh;
    std::string unavailable;
  };
  const Case cases[] = {
      {"/oauth/token", [&](const std::string& t) { return Refresh(t); },
       R"({"error":"temporarily_unavailable","error_description":"The service is temporarily unavailable"})"},
      {"/api/v1/auth/refresh", viaJSON, R"({"message":"Service temporarily unavailable","error":"unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    proxy.LoseNextCommit(PgProxy::Loss::kCommitAnswer, /*then_stall=*/true);
    auto undecided = c.refresh(refresh);
    proxy.Resume();
    ASSERT_TRUE(undecided.has_value());
    EXPECT_EQ(undecided->status, 503);
    EXPECT_EQ(undecided->body, c.unavailable);
    EXPECT_EQ(undecided->Header("retry-after").value_or(""), "2");
    EXPECT_FALSE(undecided->Header("www-authenticate").has_value());

    auto settled = c.refresh(refresh);
    ASSERT_TRUE(settled.has_value());
    ASSERT_EQ(settled->status, 200) << settled->body;
    refresh = JSONField(settled->body, "refresh_token");
    ASSERT_FALSE(refresh.empty());
  }
  auto after = Refresh(refresh);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200) << after->body;
}

}  // namespace
}  // namespace latchkey::testing
