#include "middleware/session_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "http/request_builder.h"
#include "http/router.h"
#include "middleware/error.h"
#include "middleware/logging.h"

namespace latchkey::middleware {
namespace {

using http::Context;
using testing::MakeRequest;

TEST(LoggedPathTest, MasksEveryPathBelowTheSessionPrefixButTheFixedRoutes) {
  struct Case {
    const char* path;
    std::string_view want;
  };
  const Case cases[] = {
      {"/oauth/session/s3cr3t-t0ken", kSessionTokenRoute},
      {"/oauth/session/s3cr3t-t0ken/extra", kSessionTokenRoute},
      {"/oauth/session/login/s3cr3t-t0ken", kSessionTokenRoute},
      {"/oauth/session/login/", kSessionTokenRoute},
      {"/oauth/session/", kSessionTokenRoute},
      {"/oauth/session/login", "/oauth/session/login"},
      {"/oauth/session/attach", "/oauth/session/attach"},
      {"/oauth/session/approve", "/oauth/session/approve"},
      {"/oauth/session", "/oauth/session"},
      {"/oauth/sessions/x", "/oauth/sessions/x"},
      {"/oauth/token", "/oauth/token"},
      {"/api/v1/me", "/api/v1/me"},
      // Spellings that a lenient reader takes for a session path.
      {"//oauth/session/s3cr3t-t0ken", kSessionTokenRoute},
      {"/oauth//session/s3cr3t-t0ken", kSessionTokenRoute},
      {"/oauth/session//s3cr3t-t0ken", kSessionTokenRoute},
      {"/oauth/./session/s3cr3t-t0ken", kSessionTokenRoute},
      {"/./oauth/session/s3cr3t-t0ken", kSessionTokenRoute},
      {"/x/../oauth/session/s3cr3t-t0ken", kSessionTokenRoute},
      {"/../oauth/session/s3cr3t-t0ken", kSessionTokenRoute},
      {"/oauth/session/s3cr3t-t0ken/.", kSessionTokenRoute},
      {"oauth/session/s3cr3t-t0ken", kSessionTokenRoute},
      {"/oauth//session/login", "/oauth//session/login"},
      {"/oauth/session/./login", "/oauth/session/./login"},
      {"//api/v1/me", "//api/v1/me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LoggedPath(c.path), c.want);
  }
}

// Both logs on one router as the service has them: whatever the method and
// whether a route matched, no line carries the token.
TEST(LoggedPathTest, NeitherLogWritesASessionToken) {
  http::Router r;
  r.Use(AccessLogMiddleware());
  r.Use(LoggingMiddleware());
  r.Handle("GET", kSessionTokenRoute, {[](Context& c) { c.Status(200); }});
  r.Handle("POST", kSessionApproveRoute, {[](Context& c) { c.Status(204); }});
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/oauth/session/s3cr3t-t0ken", 200},
      {"POST", "/oauth/session/s3cr3t-t0ken", 404},
      {"DELETE", "/oauth/session/s3cr3t-t0ken?x=1", 404},
      {"GET", "/oauth/session/s3cr3t-t0ken/more", 404},
      {"POST", "/oauth/session/approve/s3cr3t-t0ken", 404},
      {"GET", "//oauth/session/s3cr3t-t0ken", 400},
      {"GET", "/oauth//session/s3cr3t-t0ken", 400},
      {"GET", "/oauth/./session/s3cr3t-t0ken", 400},
      {"GET", "/oauth/session/./s3cr3t-t0ken", 400},
      {"GET", "/oauth/x/../session/s3cr3t-t0ken", 400},
      {"GET", "/oauth/%2e/session/s3cr3t-t0ken", 400},
      {"GET", "oauth/session/s3cr3t-t0ken", 400},
      {"GET", "http://id.test//oauth/session/s3cr3t-t0ken", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    http::Response res = r.Dispatch(MakeRequest(c.method, c.target), "198.51.100.4");
    const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<int>(res.result_int()), c.status);
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(c.method) + " \"/oauth/session/:token\""), std::string::npos) << out;
    EXPECT_NE(out.find(R"("path":"/oauth/session/:token")"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace latchkey::middleware
