#include "http/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/request_builder.h"

namespace latchkey::http {
namespace {

using testing::MakeRequest;

std::optional<std::string> HeaderOf(const Response& res, std::string_view name) {
  auto it = res.find(name);
  if (it == res.end()) return std::nullopt;
  return std::string(it->value());
}

// Answers with the matched pattern and the parameters the table's routes use.
void Echo(Context& c) {
  std::string body = c.FullPath();
  for (const char* name : {"token", "clientId", "code", "permissionCode", "x"}) {
    if (auto v = c.Param(name); !v.empty()) body += " " + std::string(name) + "=" + v;
  }
  c.Data(200, "text/plain", body);
}

// The shapes of the service's own table, plus a pair of routes where the
// static branch is a dead end and the parameter must be tried.
void RegisterRoutes(Router& r) {
  RouteGroup o = r.Group("/oauth");
  o.GET("/session/:token", {Echo});
  o.POST("/session/login", {Echo});
  o.POST("/session/attach", {Echo});
  RouteGroup me = r.Group("/api/v1").Group("/me");
  me.GET("", {Echo});
  me.DELETE("", {Echo});
  me.GET("/consents", {Echo});
  me.DELETE("/consent/:clientId", {Echo});
  RouteGroup admin = r.Group("/api/v1").Group("/admin");
  admin.DELETE("/positions/:code", {Echo});
  admin.DELETE("/positions/:code/permissions/:permissionCode", {Echo});
  r.Handle("GET", "/t/:x/c", {Echo});
  r.Handle("GET", "/t/b/d", {Echo});
}

TEST(RouterTest, MatchesByMethodAndPath) {
  Router r;
  RegisterRoutes(r);

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    std::string body;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"param segment", "GET", "/oauth/session/abc", 200, "/oauth/session/:token token=abc", {}},
      {"param is decoded", "GET", "/oauth/session/a%20b", 200, "/oauth/session/:token token=a b", {}},
      {"query is not part of the path", "GET", "/oauth/session/abc?x=1", 200, "/oauth/session/:token token=abc", {}},
      {"static route of another method", "POST", "/oauth/session/login", 200, "/oauth/session/login", {}},
      {"static text fills a param of GET", "GET", "/oauth/session/login", 200, "/oauth/session/:token token=login", {}},
      {"group path itself", "GET", "/api/v1/me", 200, "/api/v1/me", {}},
      {"group path, other method", "DELETE", "/api/v1/me", 200, "/api/v1/me", {}},
      {"static under group", "GET", "/api/v1/me/consents", 200, "/api/v1/me/consents", {}},
      {"param under group",
       "DELETE",
       "/api/v1/me/consent/app-1",
       200,
       "/api/v1/me/consent/:clientId clientId=app-1",
       {}},
      {"two params",
       "DELETE",
       "/api/v1/admin/positions/p1/permissions/perm.x",
       200,
       "/api/v1/admin/positions/:code/permissions/:permissionCode code=p1 permissionCode=perm.x",
       {}},
      {"shorter route beside a longer one",
       "DELETE",
       "/api/v1/admin/positions/p1",
       200,
       "/api/v1/admin/positions/:code code=p1",
       {}},
      {"static dead end falls back to param", "GET", "/t/b/c", 200, "/t/:x/c x=b", {}},
      {"static wins", "GET", "/t/b/d", 200, "/t/b/d", {}},
      {"param takes one segment only", "GET", "/oauth/session/a/b", 404, "404 page not found", {}},
      {"param needs a non-empty segment", "DELETE", "/api/v1/me/consent/", 404, "404 page not found", {}},
      {"unregistered method", "PUT", "/api/v1/me", 404, "404 page not found", {}},
      {"unknown path", "GET", "/nope", 404, "404 page not found", {}},
      {"root", "GET", "/", 404, "404 page not found", {}},
      {"unknown method", "BREW", "/api/v1/me", 404, "404 page not found", {}},
      {"case matters", "GET", "/API/v1/me", 404, "404 page not found", {}},
      {"trailing slash, GET", "GET", "/api/v1/me/", 301, "", "/api/v1/me"},
      {"trailing slash keeps the query", "GET", "/api/v1/me/?a=b&c=d", 301, "", "/api/v1/me?a=b&c=d"},
      {"trailing slash on a param route", "GET", "/oauth/session/abc/", 301, "", "/oauth/session/abc"},
      {"trailing slash, POST", "POST", "/oauth/session/login/", 307, "", "/oauth/session/login"},
      {"missing slash is added", "GET", "/t/b/d/", 301, "", "/t/b/d"},
      {"slash variant of another method only", "PUT", "/api/v1/me/", 404, "404 page not found", {}},
      {"absolute form", "GET", "http://id.test/oauth/session/abc", 200, "/oauth/session/:token token=abc", {}},
      // One spelling per path: any other is refused, never routed.
      {"no leading slash", "GET", "oauth/session/abc", 400, "400 Bad Request", {}},
      {"no leading slash, slash variant", "GET", "api/v1/me/", 400, "400 Bad Request", {}},
      {"asterisk form", "OPTIONS", "*", 400, "400 Bad Request", {}},
      {"doubled leading slash", "GET", "//oauth/session/abc", 400, "400 Bad Request", {}},
      {"doubled inner slash", "GET", "/oauth//session/abc", 400, "400 Bad Request", {}},
      {"doubled trailing slash", "GET", "/api/v1/me//", 400, "400 Bad Request", {}},
      {"dot segment", "GET", "/oauth/./session/abc", 400, "400 Bad Request", {}},
      {"dot-dot segment", "GET", "/oauth/session/../session/abc", 400, "400 Bad Request", {}},
      {"encoded dot segment", "GET", "/oauth/%2e/session/abc", 400, "400 Bad Request", {}},
      {"encoded slash makes an empty segment", "GET", "/oauth/%2Fsession/abc", 400, "400 Bad Request", {}},
      {"dots inside a segment are text", "GET", "/oauth/session/a..b", 200, "/oauth/session/:token token=a..b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = r.Dispatch(MakeRequest(c.method, c.target), "127.0.0.1");
    EXPECT_EQ(static_cast<int>(res.result_int()), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(HeaderOf(res, "Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/plain");
    }
  }
}

TEST(RouterTest, GlobalChainRunsForMatchedAndUnmatchedButNotForRedirects) {
  std::vector<std::string> events;
  Router r;
  r.Use([&](Context& c) {
    events.push_back("global>");
    c.Next();
    events.push_back("<global " + std::to_string(c.ResponseStatus()) + " " + c.FullPath());
  });
  r.Handle("GET", "/a", {[&](Context& c) {
             events.push_back("handler");
             c.Status(204);
           }});

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"matched", "GET", "/a", 204, {"global>", "handler", "<global 204 /a"}},
      {"unknown path sees 404 while running", "GET", "/b", 404, {"global>", "<global 404 "}},
      {"unregistered method", "POST", "/a", 404, {"global>", "<global 404 "}},
      {"redirect runs nothing", "GET", "/a/", 301, {}},
      {"refused spelling sees 400 while running", "GET", "/./a", 400, {"global>", "<global 400 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    Response res = r.Dispatch(MakeRequest(c.method, c.target), "127.0.0.1");
    EXPECT_EQ(static_cast<int>(res.result_int()), c.status);
    EXPECT_EQ(events, c.events);
  }
}

TEST(RouterTest, AnUnmatchedRequestKeepsAResponseAMiddlewareWrote) {
  Router r;
  r.Use([](Context& c) {
    c.Data(418, "text/plain", "teapot");
    c.Abort();
  });
  Response res = r.Dispatch(MakeRequest("GET", "/nowhere"), "127.0.0.1");
  EXPECT_EQ(res.result_int(), 418u);
  EXPECT_EQ(res.body(), "teapot");
}

TEST(RouterTest, ChainsRunGlobalThenGroupThenRouteMiddlewares) {
  std::vector<std::string> events;
  auto mark = [&](std::string name) {
    return [&events, name](Context& c) {
      events.push_back(name);
      c.Next();
    };
  };
  Router r;
  r.Use(mark("global"));
  RouteGroup api = r.Group("/api", {mark("api")});
  RouteGroup v1 = api.Group("/v1", {mark("v1")});
  v1.Handle("GET", "", {mark("route"), [&](Context&) { events.push_back("handler"); }});
  v1.Handle("GET", "/x", {[&](Context&) { events.push_back("x"); }});
  // A global middleware added after the routes still runs first, in order.
  r.Use(mark("late"));

  Response res = r.Dispatch(MakeRequest("GET", "/api/v1"), "127.0.0.1");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(events, (std::vector<std::string>{"global", "late", "api", "v1", "route", "handler"}));

  events.clear();
  r.Dispatch(MakeRequest("GET", "/api/v1/x"), "127.0.0.1");
  EXPECT_EQ(events, (std::vector<std::string>{"global", "late", "api", "v1", "x"}));
}

TEST(RouterTest, NextAndAbortFollowTheChain) {
  struct Case {
    const char* name;
    HandlerFunc second;
    std::vector<std::string> want;
  };
  std::vector<std::string> events;
  auto first = [&](Context& c) {
    events.push_back("first>");
    c.Next();
    events.push_back(std::string("<first aborted=") + (c.IsAborted() ? "1" : "0") +
                     " admin=" + (c.is_admin.value_or(false) ? "1" : "0"));
  };
  auto third = [&](Context& c) {
    events.push_back(std::string("third admin=") + (c.is_admin.value_or(false) ? "1" : "0"));
  };
  const Case cases[] = {
      {"a handler without Next lets the chain go on",
       [&](Context& c) {
         events.push_back("second");
         c.is_admin = true;
       },
       {"first>", "second", "third admin=1", "<first aborted=0 admin=1"}},
      {"abort stops later handlers; running ones finish",
       [&](Context& c) {
         c.is_admin = true;
         c.Abort();
         events.push_back("second after abort");
         c.Next();
       },
       {"first>", "second after abort", "<first aborted=1 admin=1"}},
      {"running the rest twice runs it once",
       [&](Context& c) {
         events.push_back("second>");
         c.Next();
         c.Next();
         events.push_back("<second");
       },
       {"first>", "second>", "third admin=0", "<second", "<first aborted=0 admin=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    Router r;
    r.Handle("GET", "/", {first, c.second, third});
    r.Dispatch(MakeRequest("GET", "/"), "127.0.0.1");
    EXPECT_EQ(events, c.want);
  }
}

TEST(RouterTest, RequestValuesAndClientAddressReachTheHandler) {
  std::string seen;
  Router r;
  r.Use([](Context& c) {
    c.request_id = "rid-1";
    c.Next();
  });
  r.Handle("GET", "/v", {[&](Context& c) { seen = c.request_id + " " + c.ClientIP() + " " + c.Path(); }});
  r.Dispatch(MakeRequest("GET", "/v"), "203.0.113.7");
  EXPECT_EQ(seen, "rid-1 203.0.113.7 /v");
}

}  // namespace
}  // namespace latchkey::http
