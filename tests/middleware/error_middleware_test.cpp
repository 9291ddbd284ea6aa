#include "middleware/error.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/request_builder.h"
#include "http/router.h"
#include "models/api_error.h"
#include "support/error_bodies.h"

using latchkey::testing::kAdminRequiredBody;
using latchkey::testing::kAlreadyExistsBody;
using latchkey::testing::kForbiddenBody;
using latchkey::testing::kInternalBody;
using latchkey::testing::kNotFoundBody;
using latchkey::testing::kUnauthorizedBody;

namespace latchkey::middleware {
namespace {

using http::Context;
using http::HandlerFunc;
using http::kJSONContentType;
using http::Response;
using http::Router;
using testing::MakeRequest;

std::string HeaderOf(const Response& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? "<none>" : std::string(it->value());
}

TEST(ErrorMiddlewareTest, LastAttachedErrorDecidesTheResponse) {
  struct Case {
    const char* name;
    HandlerFunc handler;
    int status;
    std::string body;
    std::string content_type;
  };
  const std::string internal = kInternalBody;
  const Case cases[] = {
      {"shared value", [](Context& c) { c.AttachError(models::ErrNotFound); }, 404, kNotFoundBody,
       std::string(kJSONContentType)},
      {"copy with another message",
       [](Context& c) {
         c.AttachError(models::WithMessage(models::ErrForbidden, "Admin role required"));
         c.Abort();
       },
       403, kAdminRequiredBody, std::string(kJSONContentType)},
      {"last error wins",
       [](Context& c) {
         c.AttachError(models::ErrBadRequest);
         c.AttachError(models::ErrAlreadyExists);
       },
       409, kAlreadyExistsBody, std::string(kJSONContentType)},
      {"plain error", [](Context& c) { c.AttachError(NewError("pq: connection refused")); }, 500, internal,
       std::string(kJSONContentType)},
      {"wrapped API error is no record", [](Context& c) { c.AttachError(Wrap("lookup: ", models::ErrNotFound)); }, 500,
       internal, std::string(kJSONContentType)},
      {"API error after a plain one",
       [](Context& c) {
         c.AttachError(NewError("pq: boom"));
         c.AttachError(models::ErrUnauthorized);
       },
       401, kUnauthorizedBody, std::string(kJSONContentType)},
      {"nothing attached", [](Context&) {}, 200, "", "<none>"},
      {"written response stands",
       [](Context& c) {
         c.JSONText(201, R"({"id":1})");
         c.AttachError(models::ErrNotFound);
       },
       201, R"({"id":1})", std::string(kJSONContentType)},
      {"written status stands",
       [](Context& c) {
         c.Status(204);
         c.AttachError(NewError("secondary write failed"));
       },
       204, "", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    r.Use(errorMiddleware());
    r.Handle("GET", "/t", {c.handler});
    Response res = r.Dispatch(MakeRequest("GET", "/t"), "127.0.0.1");
    EXPECT_EQ(static_cast<int>(res.result_int()), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(HeaderOf(res, "Content-Type"), c.content_type);
  }
  EXPECT_EQ(models::ErrForbidden->Message(), "Forbidden");
  EXPECT_EQ(models::ErrForbidden->JSON(), kForbiddenBody);
}

TEST(ErrorMiddlewareTest, UnmatchedRequestKeepsThe404) {
  Router r;
  r.Use(errorMiddleware());
  Response res = r.Dispatch(MakeRequest("GET", "/nope"), "127.0.0.1");
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(res.body(), "404 page not found");
}

TEST(RecoveryMiddlewareTest, AnswersFailuresThatEscapeHandlers) {
  struct Case {
    const char* name;
    HandlerFunc handler;
    int status;
    std::string body;
    std::string report;  // expected in the standard error output
  };
  const Case cases[] = {
      {"exception before writing", [](Context&) { throw std::runtime_error("boom in handler"); }, 500, "",
       "boom in handler"},
      {"anything thrown", [](Context&) { throw 42; }, 500, "", "unknown exception"},
      {"response written first",
       [](Context& c) {
         c.JSONText(200, R"({"ok":true})");
         throw std::logic_error("late failure");
       },
       200, R"({"ok":true})", "late failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    Router r;
    r.Use([&](Context& ctx) {
      ctx.Next();
      events.push_back("outer finished");
    });
    r.Use(RecoveryMiddleware());
    // The failing handler does not run the rest itself, so the outer loop
    // would go on to "after" unless recovery stops the chain.
    r.Handle("GET", "/t", {c.handler, [&](Context&) { events.push_back("after"); }});
    ::testing::internal::CaptureStderr();
    Response res = r.Dispatch(MakeRequest("GET", "/t"), "127.0.0.1");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<int>(res.result_int()), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
    EXPECT_NE(err.find("GET \"/t\""), std::string::npos) << err;
    EXPECT_EQ(events, std::vector<std::string>{"outer finished"});
  }
}

TEST(AccessLogMiddlewareTest, WritesOneLinePerRequestWithoutTheSessionToken) {
  Router r;
  r.Use(AccessLogMiddleware());
  r.Handle("GET", "/oauth/session/:token", {[](Context& c) { c.Status(200); }});
  r.Handle("POST", "/api/v1/me", {[](Context& c) { c.Status(204); }});

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    std::string line_tail;  // after the latency
  };
  const Case cases[] = {
      {"session route logs its pattern", "GET", "/oauth/session/s3cr3t-t0ken?x=1", 200,
       R"( | 198.51.100.4 | GET "/oauth/session/:token")"},
      {"other paths as they are, without the query", "POST", "/api/v1/me?token=abc", 204,
       R"( | 198.51.100.4 | POST "/api/v1/me")"},
      {"unmatched path as it is", "GET", "/oauth/a/b", 404, R"( | 198.51.100.4 | GET "/oauth/a/b")"},
      {"unmatched path below the session route by its pattern", "GET", "/oauth/session/s3cr3t/b", 404,
       R"( | 198.51.100.4 | GET "/oauth/session/:token")"},
  };
  const std::regex shape(
      R"(\[HTTP\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| (\d{3}) \| [0-9.]+(ns|µs|ms|s)( \|.*)\n)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    r.Dispatch(MakeRequest(c.method, c.target), "198.51.100.4");
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, shape)) << out;
    EXPECT_EQ(m[1].str(), std::to_string(c.status));
    EXPECT_EQ(m[3].str(), c.line_tail);
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  }
}

}  // namespace
}  // namespace latchkey::middleware
