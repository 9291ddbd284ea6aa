// Bearer authentication and the admin guard, through the real route table and
// real stores.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "db/redis.h"
#include "http/router.h"
#include "middleware/admin.h"
#include "middleware/auth.h"
#include "middleware/error.h"
#include "models/api_error.h"
#include "repositories/oauth_repository.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "services/service.h"
#include "support/app.h"
#include "support/error_bodies.h"

using latchkey::testing::kAdminRequiredBody;
using latchkey::testing::kForbiddenBody;
using latchkey::testing::kInsufficientScopeBody;
using latchkey::testing::kUnauthorizedBody;

namespace latchkey {
namespace {

using testing::Headers;
using testing::TestApp;
using testing::TestClient;

constexpr const char* kPassword = "correct-horse-1";

class BearerAuthTest : public ::testing::Test {
 protected:
  std::string Login(const std::string& scope) { return app_.Login(client_, user_.Email, kPassword, scope).AccessToken; }

  TestApp app_;
  TestClient client_ = app_.CreateClient("bearer-app", "bearer-secret", true);
  models::User user_ = app_.CreateUser("bearer@example.test", kPassword);
};

TEST_F(BearerAuthTest, AuthorizationHeaderForms) {
  const auto pair = app_.Login(client_, user_.Email, kPassword, "profile:read");
  const std::string& token = pair.AccessToken;
  ASSERT_FALSE(token.empty());

  struct Case {
    std::string name;
    Headers headers;
    int want_status;
  };
  const std::vector<Case> cases = {
      {"no header", {}, 401},
      {"scheme and blank only", {{"Authorization", "Bearer "}}, 401},
      {"scheme only", {{"Authorization", "Bearer"}}, 401},
      {"scheme in lower case", {{"Authorization", "bearer " + token}}, 401},
      {"scheme in upper case", {{"Authorization", "BEARER " + token}}, 401},
      {"other scheme", {{"Authorization", "Token " + token}}, 401},
      {"basic scheme", {{"Authorization", "Basic " + token}}, 401},
      {"token without scheme", {{"Authorization", token}}, 401},
      {"unknown token", {{"Authorization", "Bearer " + token + "x"}}, 401},
      {"refresh token", {{"Authorization", "Bearer " + pair.RefreshToken}}, 401},
      {"only the first header counts", {{"Authorization", "Basic abc"}, {"Authorization", "Bearer " + token}}, 401},
      {"two blanks", {{"Authorization", "Bearer  " + token}}, 200},
      {"blank and tab", {{"Authorization", "Bearer \t" + token}}, 200},
      {"exact form", {{"Authorization", "Bearer " + token}}, 200},
  };
  // A refusal challenges the caller; it names invalid_token exactly when a
  // bearer token was presented and refused.
  const std::set<std::string> presented = {"unknown token", "refresh token"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app_.Request("GET", "/api/v1/me", "", c.headers);
    EXPECT_EQ(r.status, c.want_status);
    if (c.want_status == 401) {
      EXPECT_EQ(r.body, kUnauthorizedBody);
      EXPECT_EQ(r.Header("www-authenticate").value_or("<none>"),
                presented.contains(c.name) ? R"(Bearer realm="latchkey", error="invalid_token")"
                                           : R"(Bearer realm="latchkey")");
    } else {
      EXPECT_FALSE(r.Header("www-authenticate").has_value());
      EXPECT_EQ(r.JSON().at("id").as_string(), ToString(user_.ID));
    }
  }
}

TEST_F(BearerAuthTest, EachRouteRequiresItsOwnScope) {
  const std::string read_only = Login("profile:read");
  const std::string no_scopes = Login("");
  ASSERT_FALSE(read_only.empty());
  ASSERT_FALSE(no_scopes.empty());

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string token;
    int want_status;
    std::string scope;  // named by the challenge of a 403
  };
  const std::vector<Case> cases = {
      {"read profile with profile:read", "GET", "/api/v1/me", "", read_only, 200, ""},
      {"edit profile without profile:edit", "PATCH", "/api/v1/me", "{}", read_only, 403, "profile:edit"},
      {"delete profile without profile:delete", "DELETE", "/api/v1/me", "", read_only, 403, "profile:delete"},
      {"list consents without profile:consent:read", "GET", "/api/v1/me/consents", "", read_only, 403,
       "profile:consent:read"},
      {"revoke consent without profile:consent:delete", "DELETE", "/api/v1/me/consent/bearer-app", "", read_only, 403,
       "profile:consent:delete"},
      {"read profile without any scope", "GET", "/api/v1/me", "", no_scopes, 403, "profile:read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app_.Request(c.method, c.target, c.body, {TestApp::Bearer(c.token)});
    EXPECT_EQ(r.status, c.want_status);
    if (c.want_status == 403) {
      EXPECT_EQ(r.body, kInsufficientScopeBody);
      EXPECT_EQ(r.Header("www-authenticate").value_or("<none>"),
                R"(Bearer realm="latchkey", error="insufficient_scope", scope=")" + c.scope + "\"");
    }
  }
  // The refused requests changed nothing: the token still reads the profile.
  EXPECT_EQ(app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(read_only)}).status, 200);
}

TEST_F(BearerAuthTest, DeactivatedClientIsForbiddenAfterTheScopeCheck) {
  const std::string token = Login("profile:read");
  ASSERT_FALSE(token.empty());
  app_.database().Exec("UPDATE oauth_clients SET is_active = false WHERE id = '" + ToString(client_.record.ID) + "'");

  auto r = app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(token)});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kForbiddenBody);

  r = app_.Request("GET", "/api/v1/me/positions", "", {TestApp::Bearer(token)});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kForbiddenBody);

  // A missing scope is reported before the client is looked at.
  r = app_.Request("PATCH", "/api/v1/me", "{}", {TestApp::Bearer(token)});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kInsufficientScopeBody);

  // The client is checked before the user: with both gone, the client decides.
  app_.database().Exec("DELETE FROM refresh_tokens WHERE user_id = '" + ToString(user_.ID) + "'");
  app_.database().Exec("DELETE FROM users WHERE id = '" + ToString(user_.ID) + "'");
  r = app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(token)});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kForbiddenBody);
}

TEST_F(BearerAuthTest, DeletedUserIsUnauthorized) {
  const std::string token = Login("profile:read profile:consent:read");
  ASSERT_FALSE(token.empty());
  app_.database().Exec("DELETE FROM refresh_tokens WHERE user_id = '" + ToString(user_.ID) + "'");
  app_.database().Exec("DELETE FROM users WHERE id = '" + ToString(user_.ID) + "'");

  for (const char* target : {"/api/v1/me", "/api/v1/me/consents"}) {
    SCOPED_TRACE(target);
    auto r = app_.Request("GET", target, "", {TestApp::Bearer(token)});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthorizedBody);
  }
}

TEST_F(BearerAuthTest, AdminRoutesRefuseOtherUsers) {
  const std::string token = Login("profile:read");
  ASSERT_FALSE(token.empty());

  auto r = app_.Request("GET", "/api/v1/admin/permissions", "", {TestApp::Bearer(token)});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kAdminRequiredBody);

  r = app_.Request("GET", "/api/v1/admin/positions", "", {});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kUnauthorizedBody);

  // The guard's message is a copy: the shared value and its other uses keep
  // their own message.
  EXPECT_EQ(models::ErrForbidden->Message(), "Forbidden");
  app_.database().Exec("UPDATE oauth_clients SET is_active = false WHERE id = '" + ToString(client_.record.ID) + "'");
  r = app_.Request("GET", "/api/v1/me", "", {TestApp::Bearer(token)});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kForbiddenBody);
}

// A router of its own with one admin route, so the guard is seen without any
// administration handler behind it.
class AdminGuardTest : public BearerAuthTest {
 protected:
  std::unique_ptr<http::Router> BuildRouter(std::shared_ptr<db::RedisClient> redis) {
    auto pool = app_.database().Pool();
    auto oauth = repositories::NewOAuthRepository(pool);
    auto svc = std::make_shared<services::Service>(repositories::NewUserRepository(pool), oauth,
                                                   repositories::NewPositionRepository(pool), std::move(redis),
                                                   services::TokenConfig{});
    auto router = std::make_unique<http::Router>();
    router->Use(middleware::errorMiddleware());
    auto admin = router->Group("/admin", {middleware::authMiddleware(svc, oauth, {}), middleware::AdminOnly});
    admin.GET("/whoami", {[](http::Context& c) {
                boost::json::object o;
                o["user_id"] = ToString(c.user_id.value_or(NilUUID()));
                o["is_admin"] = c.is_admin.value_or(false);
                c.JSON(200, o);
              }});
    return router;
  }

  static http::Response Get(const http::Router& router, const std::string& token) {
    http::Request req{http::beast_http::verb::get, "/admin/whoami", 11};
    req.set(http::beast_http::field::authorization, "Bearer " + token);
    return router.Dispatch(std::move(req), "127.0.0.1");
  }
  http::Response Get(const std::string& token) { return Get(*router_, token); }

  std::unique_ptr<http::Router> router_ = BuildRouter(app_.redis_db().Client());
};

TEST_F(AdminGuardTest, AdminTokenWithoutScopesPassesUntilTheFlagIsWithdrawn) {
  app_.database().Exec("UPDATE users SET is_admin = true WHERE id = '" + ToString(user_.ID) + "'");
  const std::string token = Login("");
  ASSERT_FALSE(token.empty());

  auto res = Get(token);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), R"({"user_id":")" + ToString(user_.ID) + R"(","is_admin":true})");

  // The flag is read on every request, so withdrawing it takes effect for a
  // token issued while it was set.
  app_.database().Exec("UPDATE users SET is_admin = false WHERE id = '" + ToString(user_.ID) + "'");
  res = Get(token);
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(res.body(), kAdminRequiredBody);

  res = Get(token + "x");
  EXPECT_EQ(res.result_int(), 401u);
  EXPECT_EQ(res.body(), kUnauthorizedBody);
  EXPECT_EQ(res[http::beast_http::field::www_authenticate], R"(Bearer realm="latchkey", error="invalid_token")");

  // The administration routes of the real route table challenge as well.
  auto r = app_.Request("GET", "/api/v1/admin/permissions");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("www-authenticate").value_or("<none>"), R"(Bearer realm="latchkey")");
}

// A store that fails behind the checks says nothing about the token: 503
// with Retry-After and no challenge, so the client keeps its token and tries
// again, and the same token passes once the store answers.
TEST_F(AdminGuardTest, UnreachableStoresAreNotRefusals) {
  app_.database().Exec("UPDATE users SET is_admin = true WHERE id = '" + ToString(user_.ID) + "'");
  const std::string token = Login("");
  ASSERT_FALSE(token.empty());
  auto expectUnavailable = [](const http::Response& res) {
    EXPECT_EQ(res.result_int(), 503u);
    EXPECT_EQ(res.body(), R"({"message":"Service temporarily unavailable","error":"unavailable"})");
    EXPECT_EQ(res[http::beast_http::field::retry_after], "2");
    EXPECT_EQ(res.count(http::beast_http::field::www_authenticate), 0u);
  };

  db::RedisOptions closed;
  closed.host = "127.0.0.1";
  closed.port = 1;
  closed.dial_timeout = std::chrono::milliseconds(500);
  {
    SCOPED_TRACE("redis");
    expectUnavailable(Get(*BuildRouter(std::make_shared<db::RedisClient>(closed)), token));
  }
  for (const std::string table : {"users", "oauth_clients"}) {
    SCOPED_TRACE(table);
    app_.database().Exec("ALTER TABLE " + table + " RENAME TO " + table + "_away");
    expectUnavailable(Get(token));
    app_.database().Exec("ALTER TABLE " + table + "_away RENAME TO " + table);
  }

  auto res = Get(token);
  EXPECT_EQ(res.result_int(), 200u);
}

// An administrator who signs in to a third-party application hands it a token
// (here through a standing consent, without scopes); that token reaches no
// administration route, while the same user's first-party token does.
TEST_F(AdminGuardTest, UntrustedClientsTokenNeverAdministers) {
  app_.database().Exec("UPDATE users SET is_admin = true WHERE id = '" + ToString(user_.ID) + "'");
  TestClient third = app_.CreateClient("third-app", "third-secret", false);
  ASSERT_FALSE(app_.oauth_repo().RecordUserConsent(user_.ID, third.record.ID, std::vector<std::string>{}));
  const std::string third_token = app_.Login(third, user_.Email, kPassword, "").AccessToken;
  ASSERT_FALSE(third_token.empty());
  const std::string own_token = Login("");

  auto res = Get(third_token);
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(res.body(), kForbiddenBody);

  // The real administration routes, reading and writing.
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/v1/admin/permissions", ""},
      {"POST", "/api/v1/admin/permissions", R"({"code":"reports.read"})"},
      {"POST", "/api/v1/admin/users/" + ToString(user_.ID) + "/positions", R"({"position_code":"boss"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = app_.Request(c.method, c.target, c.body, {TestApp::Bearer(third_token)});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kForbiddenBody);
  }
  EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM permissions"), "0");

  auto r = app_.Request("GET", "/api/v1/admin/permissions", "", {TestApp::Bearer(own_token)});
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace latchkey
