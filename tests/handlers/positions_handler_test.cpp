// The steps of the handlers that need the caller, taken in order before any
// store is reached. Behind the router the bearer check always sets the caller,
// so these answers are only reachable by calling the handlers directly.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "handlers/positions_handler.h"
#include "models/api_error.h"

namespace latchkey::handlers {
namespace {

http::Context contextFor(http::beast_http::verb method, const std::string& pattern,
                         std::vector<std::pair<std::string, std::string>> params, const std::string& body) {
  http::Request req{method, "/", 11};
  req.body() = body;
  req.prepare_payload();
  http::Context ctx(std::move(req), "127.0.0.1");
  ctx.SetRoute(pattern, std::move(params), nullptr);
  return ctx;
}

TEST(PositionsHandlerSteps, CallerThenPathThenBody) {
  // No service: a handler that went past its failing step would crash here.
  PositionsHandler handler(nullptr);
  const std::string assign = "/api/v1/admin/users/:userId/positions";
  const std::string valid_user = ToString(NewUUID());
  struct Case {
    const char* name;
    bool caller;
    std::string user_id;
    std::string body;
    Error want;
  };
  const Case cases[] = {
      {"no caller, bad path and body", false, "not-a-uuid", "", models::ErrUnauthorized},
      {"no caller, good path and body", false, valid_user, R"({"position_code":"lead"})", models::ErrUnauthorized},
      {"bad path before a bad body", true, "not-a-uuid", "{", models::ErrBadRequest},
      {"bad path, good body", true, "1234", R"({"position_code":"lead"})", models::ErrBadRequest},
      {"good path, bad body", true, valid_user, R"({"valid_from":"2024-01-01T00:00:00Z"})", models::ErrBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx = contextFor(http::beast_http::verb::post, assign, {{"userId", c.user_id}}, c.body);
    if (c.caller) ctx.user_id = NewUUID();
    handler.AssignPosition(ctx);
    EXPECT_EQ(ctx.Errors(), std::vector<Error>{c.want});
    EXPECT_FALSE(ctx.Written());
  }

  http::Context mine = contextFor(http::beast_http::verb::get, "/api/v1/me/positions", {}, "");
  handler.GetMyPositions(mine);
  EXPECT_EQ(mine.Errors(), std::vector<Error>{models::ErrUnauthorized});
  EXPECT_FALSE(mine.Written());

  http::Context revoke = contextFor(http::beast_http::verb::delete_, "/api/v1/admin/users/:userId/positions/:code",
                                    {{"userId", "{broken"}, {"code", "lead"}}, "");
  handler.RevokePosition(revoke);
  EXPECT_EQ(revoke.Errors(), std::vector<Error>{models::ErrBadRequest});
  EXPECT_FALSE(revoke.Written());
}

}  // namespace
}  // namespace latchkey::handlers
