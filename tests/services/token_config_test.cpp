#include "services/service.h"

#include <gtest/gtest.h>

#include <limits>

namespace latchkey::services {
namespace {

using namespace std::chrono;

TEST(TokenConfigFor, RefreshTokensLiveSevenTimesAsLong) {
  using Rep = nanoseconds::rep;
  struct Case {
    const char* name;
    nanoseconds ttl;
    nanoseconds want_refresh;
  };
  const Case cases[] = {
      {"default day", hours(24), hours(168)},
      {"one hour", hours(1), hours(7)},
      {"half an hour", minutes(30), hours(3) + minutes(30)},
      {"zero", nanoseconds(0), nanoseconds(0)},
      {"negative", minutes(-1), minutes(-7)},
      {"too long to multiply", nanoseconds(std::numeric_limits<Rep>::max() / 7 + 1),
       nanoseconds(std::numeric_limits<Rep>::max())},
      {"too negative to multiply", nanoseconds(std::numeric_limits<Rep>::min() / 7 - 1),
       nanoseconds(std::numeric_limits<Rep>::min())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tokens = TokenConfigFor(c.ttl);
    EXPECT_EQ(tokens.AccessTTL, c.ttl);
    EXPECT_EQ(tokens.RefreshTTL, c.want_refresh);
  }
}

}  // namespace
}  // namespace latchkey::services
