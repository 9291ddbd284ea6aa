#include "util/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace latchkey {
namespace {

using namespace std::chrono;

TEST(ParseDuration, ReadsGoStyleDurations) {
  struct Case {
    const char* in;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"24h", hours(24)},
      {"1h30m", hours(1) + minutes(30)},
      {"90s", seconds(90)},
      {"30m", minutes(30)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"-1.5m", seconds(-90)},
      {"+2ms", milliseconds(2)},
      {"3us", microseconds(3)},
      {"3\xC2\xB5s", microseconds(3)},
      {"3\xCE\xBCs", microseconds(3)},
      {"7ns", nanoseconds(7)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"0.000000001s", nanoseconds(1)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
      // Fractions are counted from exact integers, so long fractions of large
      // units land on the same nanosecond wherever the text is read.
      {"0.1h", minutes(6)},
      {"1.000000001s", seconds(1) + nanoseconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << ErrorText(d.error());
    EXPECT_EQ(*d, c.want);
  }
}

TEST(ParseDuration, ExplainsWhatIsWrong) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"h", "invalid duration \"h\""},
      {".h", "invalid duration \".h\""},
      {"1", "missing unit in duration \"1\""},
      {"10", "missing unit in duration \"10\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1 h", "unknown unit \" h\" in duration \"1 h\""},
      {"1H", "unknown unit \"H\" in duration \"1H\""},
      {"--1h", "invalid duration \"--1h\""},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999h", "invalid duration \"99999999999999999999h\""},
      {"1.2.3s", "missing unit in duration \"1.2.3s\""},
      {"1h 2m", "unknown unit \"h \" in duration \"1h 2m\""},
      {"1x", "unknown unit \"x\" in duration \"1x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(ErrorText(d.error()), c.want);
  }
}

}  // namespace
}  // namespace latchkey
