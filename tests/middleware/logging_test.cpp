#include "middleware/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "http/request_builder.h"
#include "http/router.h"
#include "middleware/error.h"
#include "models/api_error.h"

namespace latchkey::middleware {
namespace {

using http::Context;
using testing::MakeRequest;

constexpr const char* kUserID = "3f2c8a1e-9b4d-4e5f-8a6b-1c2d3e4f5a6b";

struct LoggedRequest {
  std::string raw;  // everything written to standard error
  boost::json::object entry;
  std::vector<std::string> keys;  // member names in order
};

// Runs one request through a router with the request logger in front of the
// error middleware, as the service installs them, and reads the one line.
LoggedRequest RunLogged(http::Router& r, http::Request req, const std::string& client_ip = "198.51.100.4") {
  ::testing::internal::CaptureStderr();
  r.Dispatch(std::move(req), client_ip);
  LoggedRequest out;
  out.raw = ::testing::internal::GetCapturedStderr();
  static const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (\{.*\})\n)");
  std::smatch m;
  if (!std::regex_match(out.raw, m, line)) {
    ADD_FAILURE() << "not one log line: " << out.raw;
    return out;
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(m[2].str(), ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << m[2].str();
    return out;
  }
  out.entry = v.as_object();
  for (const auto& kv : out.entry) out.keys.emplace_back(kv.key());
  return out;
}

std::unique_ptr<http::Router> ServiceLikeRouter() {
  auto router = std::make_unique<http::Router>();
  {
    router->Use(LoggingMiddleware());
    router->Use(middleware::errorMiddleware());
    router->Handle("GET", "/api/v1/me",
                   {[](Context& c) {
                      if (!c.Header("Authorization")) {
                        c.AttachError(models::ErrUnauthorized);
                        c.Abort();
                        return;
                      }
                      c.user_id = ParseUUID(kUserID);
                      c.Next();
                    },
                    [](Context& c) { c.JSONText(200, "{}"); }});
    router->Handle("POST", "/api/v1/two", {[](Context& c) {
                     c.AttachError(NewError("pq: duplicate key <users_email_key>"));
                     c.AttachError(models::ErrAlreadyExists);
                   }});
    router->Handle("POST", "/limited", {[](Context& c) {
                     c.JSONText(429, models::ErrTooManyRequests->JSON());
                     c.Abort();
                   }});
    router->Handle("GET", "/oauth/session/:token", {[](Context& c) { c.JSONText(200, "{}"); }});
  }
  return router;
}

TEST(LoggingMiddlewareTest, OneEntryPerRequestWithMembersInOrder) {
  const std::vector<std::string> kAuthed = {"request_id",  "method",  "path",      "status",
                                            "duration_ms", "user_id", "client_ip", "user_agent"};
  const std::vector<std::string> kPlain = {"request_id",  "method",    "path",      "status",
                                           "duration_ms", "client_ip", "user_agent"};
  const std::vector<std::string> kWithErrors = {"request_id",  "method",    "path",       "status",
                                                "duration_ms", "client_ip", "user_agent", "errors"};
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> keys;
    std::string path;
    int status;
    std::string user_agent;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"authenticated",
       "GET",
       "/api/v1/me?x=1",
       {{"Authorization", "Bearer t"}, {"User-Agent", "curl/8.0"}},
       kAuthed,
       "/api/v1/me",
       200,
       "curl/8.0",
       {}},
      {"refused by authentication",
       "GET",
       "/api/v1/me",
       {{"User-Agent", "curl/8.0"}},
       kWithErrors,
       "/api/v1/me",
       401,
       "curl/8.0",
       {"unauthorized"}},
      {"two errors logged, last answered",
       "POST",
       "/api/v1/two",
       {{"User-Agent", "a"}, {"User-Agent", "b"}},
       kWithErrors,
       "/api/v1/two",
       409,
       "a",
       {"pq: duplicate key <users_email_key>", "already_exists"}},
      {"written error response without attached error", "POST", "/limited", {}, kPlain, "/limited", 429, "", {}},
      {"unmatched path", "GET", "/no/such/path", {}, kPlain, "/no/such/path", 404, "", {}},
      {"session token is not logged",
       "GET",
       "/oauth/session/s3cr3t-t0ken",
       {},
       kPlain,
       "/oauth/session/:token",
       200,
       "",
       {}},
      {"decoded path", "GET", "/no%20such", {}, kPlain, "/no such", 404, "", {}},
  };
  auto router = ServiceLikeRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedRequest got = RunLogged(*router, MakeRequest(c.method, c.target, "", c.headers));
    EXPECT_EQ(got.keys, c.keys);
    EXPECT_EQ(got.entry["method"], c.method);
    EXPECT_EQ(got.entry["path"], boost::json::string(c.path));
    EXPECT_EQ(got.entry["status"], c.status);
    EXPECT_EQ(got.entry["client_ip"], "198.51.100.4");
    EXPECT_EQ(got.entry["user_agent"], boost::json::string(c.user_agent));
    EXPECT_TRUE(got.entry["duration_ms"].is_int64());
    if (got.entry.contains("user_id")) {
      EXPECT_EQ(got.entry["user_id"], kUserID);
    }
    boost::json::array want_errors;
    for (const auto& e : c.errors) want_errors.emplace_back(e);
    if (!c.errors.empty()) {
      EXPECT_EQ(got.entry["errors"], want_errors);
    }
    EXPECT_EQ(got.raw.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(got.raw.find('<'), std::string::npos);
  }
}

TEST(LoggingMiddlewareTest, RequestIDIsAFreshUUIDSeenByLaterHandlers) {
  std::vector<std::string> seen;
  http::Router r;
  r.Use(LoggingMiddleware());
  r.Handle("GET", "/id", {[&](Context& c) { seen.push_back(c.request_id); }});
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> logged;
  for (int i = 0; i < 2; ++i) {
    LoggedRequest got = RunLogged(r, MakeRequest("GET", "/id"));
    logged.emplace_back(got.entry["request_id"].as_string());
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(logged, seen);
  EXPECT_TRUE(std::regex_match(seen[0], v4)) << seen[0];
  EXPECT_NE(seen[0], seen[1]);
}

TEST(LoggingMiddlewareTest, DurationIsInNanoseconds) {
  http::Router r;
  r.Use(LoggingMiddleware());
  r.Handle("GET", "/slow", {[](Context&) { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }});
  LoggedRequest got = RunLogged(r, MakeRequest("GET", "/slow"));
  // A lower bound only: at least the 3 ms slept, counted in nanoseconds.
  EXPECT_GE(got.entry["duration_ms"].as_int64(), 3'000'000);
}

TEST(LoggingMiddlewareTest, NoLineWhenALaterHandlerThrows) {
  http::Router r;
  r.Use(middleware::RecoveryMiddleware());
  r.Use(LoggingMiddleware());
  r.Handle("GET", "/boom", {[](Context&) { throw std::runtime_error("kaboom"); }});
  ::testing::internal::CaptureStderr();
  http::Response res = r.Dispatch(MakeRequest("GET", "/boom"), "127.0.0.1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(err.find("request_id"), std::string::npos) << err;
  EXPECT_NE(err.find("kaboom"), std::string::npos) << err;
}

TEST(EncodeLogEntryTest, EscapesMarkupAndRepairsUTF8) {
  struct Case {
    const char* name;
    std::string target;
    std::string user_agent;
    std::string want;
  };
  const std::string head = R"({"request_id":"rid","method":"GET","path":)";
  const Case cases[] = {
      {"plain", "/x", "ua",
       head + R"("/x","status":200,"duration_ms":2500000,"client_ip":"192.0.2.1","user_agent":"ua"})"},
      {"markup in path and agent", "/a%3Cb%3E%26c", "<script>&",
       head + R"("/a\u003cb\u003e\u0026c","status":200,"duration_ms":2500000,"client_ip":"192.0.2.1",)" +
           R"("user_agent":"\u003cscript\u003e\u0026"})"},
      {"quotes and control characters", "/q", "a\"b\\c\td\x01",
       head + R"("/q","status":200,"duration_ms":2500000,"client_ip":"192.0.2.1","user_agent":"a\"b\\c\td\u0001"})"},
      {"valid UTF-8 kept", "/caf%C3%A9", "\xE2\x82\xAC",
       head + "\"/caf\xC3\xA9\",\"status\":200,\"duration_ms\":2500000,\"client_ip\":\"192.0.2.1\","
              "\"user_agent\":\"\xE2\x82\xAC\"}"},
      {"invalid bytes replaced one by one", "/bad%FFx",
       "a\xC0\xAF"
       "b\xED\xA0\x80"
       "c\xE2\x82",
       head + "\"/bad\xEF\xBF\xBDx\",\"status\":200,\"duration_ms\":2500000,\"client_ip\":\"192.0.2.1\","
              "\"user_agent\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "c\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"line separators escaped", "/ls",
       "a\xE2\x80\xA8"
       "b",
       head + R"("/ls","status":200,"duration_ms":2500000,"client_ip":"192.0.2.1","user_agent":"a\u2028b"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx(MakeRequest("GET", c.target, "", {{"User-Agent", c.user_agent}}), "192.0.2.1");
    ctx.request_id = "rid";
    EXPECT_EQ(EncodeLogEntry(ctx, 2500000), c.want);
  }
}

TEST(EncodeLogEntryTest, UserAndErrors) {
  Context ctx(MakeRequest("DELETE", "/api/v1/me"), "2001:db8::1");
  ctx.request_id = "rid";
  ctx.user_id = ParseUUID(kUserID);
  ctx.AttachError(Wrap("delete user: ", NewError("pq: <boom> & more")));
  ctx.AttachError(models::ErrInternal);
  // A server error's cause is logged beside its slug; a client error's is not.
  ctx.AttachError(models::WithCause(models::ErrBadRequest, NewError("rule text")));
  ctx.AttachError(models::Internal(Wrap("revoke: ", NewError("redis: connection refused"))));
  ctx.Status(500);
  EXPECT_EQ(
      EncodeLogEntry(ctx, 7),
      std::string(R"({"request_id":"rid","method":"DELETE","path":"/api/v1/me","status":500,"duration_ms":7,)") +
          R"("user_id":")" + kUserID +
          R"(","client_ip":"2001:db8::1","user_agent":"","errors":["delete user: pq: \u003cboom\u003e \u0026 more","internal","bad_request",)" +
          R"("internal: revoke: redis: connection refused"]})");
}

}  // namespace
}  // namespace latchkey::middleware
