#include "handlers/caller.h"

#include <gtest/gtest.h>

#include <vector>

#include "models/api_error.h"

namespace latchkey::handlers {
namespace {

http::Context request() {
  return http::Context(http::Request{http::beast_http::verb::get, "/api/v1/me", 11}, "127.0.0.1");
}

TEST(CallerID, RefusesARequestWithoutCaller) {
  http::Context ctx = request();
  EXPECT_EQ(CallerID(ctx), std::nullopt);
  EXPECT_EQ(ctx.Errors(), std::vector<Error>{models::ErrUnauthorized});

  http::Context known = request();
  const UUID id = NewUUID();
  known.user_id = id;
  EXPECT_EQ(CallerID(known), id);
  EXPECT_TRUE(known.Errors().empty());
}

}  // namespace
}  // namespace latchkey::handlers
