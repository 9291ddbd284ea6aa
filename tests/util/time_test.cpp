#include "util/time.h"

#include <gtest/gtest.h>

#include <regex>

namespace latchkey {
namespace {

using namespace std::chrono;

Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
  return Time(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

TEST(FormatRFC3339, UsesOnlyTheFractionDigitsNeeded) {
  struct Case {
    const char* name;
    Time in;
    const char* want;
  };
  const Case cases[] = {
      {"whole second", at(2024, 5, 1, 9, 30, 0), "2024-05-01T09:30:00Z"},
      {"quarter second", at(2024, 5, 1, 9, 30, 0, 250000), "2024-05-01T09:30:00.25Z"},
      {"one microsecond", at(2024, 5, 1, 9, 30, 0, 1), "2024-05-01T09:30:00.000001Z"},
      {"all six digits", at(2024, 12, 31, 23, 59, 59, 123456), "2024-12-31T23:59:59.123456Z"},
      {"epoch", Time{}, "1970-01-01T00:00:00Z"},
      {"before the epoch", at(1969, 12, 31, 23, 59, 59, 500000), "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339(c.in), c.want);
  }
}

TEST(ParseRFC3339, AcceptsDateTimesWithAZone) {
  struct Case {
    const char* in;
    Time want;
  };
  const Case cases[] = {
      {"1990-05-01T00:00:00Z", at(1990, 5, 1, 0, 0, 0)},
      {"2024-05-01T11:30:00+02:00", at(2024, 5, 1, 9, 30, 0)},
      {"2024-05-01T04:00:00-05:30", at(2024, 5, 1, 9, 30, 0)},
      {"2024-05-01T09:30:00.5Z", at(2024, 5, 1, 9, 30, 0, 500000)},
      {"2024-05-01T09:30:00.123456789Z", at(2024, 5, 1, 9, 30, 0, 123456)},
      {"2024-05-01T09:30:00.1234567891234Z", at(2024, 5, 1, 9, 30, 0, 123456)},
      {"2024-02-29T23:59:59Z", at(2024, 2, 29, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseRFC3339, RejectsIncompleteOrOutOfRangeText) {
  const char* cases[] = {
      "",
      "1990-05-01",                // bare date
      "1990-05-01T00:00:00",       // no zone
      "1990-05-01 00:00:00Z",      // blank instead of T
      "1990-05-01T00:00Z",         // no seconds
      "1990-05-01T00:00:00+0200",  // zone without colon
      "1990-05-01T00:00:00.Z",     // empty fraction
      "1990-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "1990-05-01T24:00:00Z",
      "1990-05-01T00:60:00Z",
      "1990-05-01T00:00:60Z",
      "1990-05-01T00:00:00Z ",
      "1990-05-01T00:00:00+24:00",
      "0000-01-01T00:00:00Z",  // no year 0
      // Offsets that carry the instant out of the years 1 to 9999.
      "0001-01-01T00:00:00+00:01",
      "9999-12-31T23:59:59.9-23:59",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ParseRFC3339(c).has_value());
  }
}

TEST(ParseRFC3339, ReadsBackWhatFormatWrites) {
  for (Time t : {at(2024, 5, 1, 9, 30, 0), at(2001, 1, 2, 3, 4, 5, 67), at(1960, 6, 7, 8, 9, 10, 999999), kZeroTime,
                 kLatestTime}) {
    auto back = ParseRFC3339(FormatRFC3339(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
}

TEST(ParsePgTimestamp, ReadsTimestamptzAndDateOutput) {
  struct Case {
    const char* in;
    std::optional<Time> want;
  };
  const Case cases[] = {
      {"2024-05-01 09:30:00+00", at(2024, 5, 1, 9, 30, 0)},
      {"2024-05-01 09:30:00.123+00", at(2024, 5, 1, 9, 30, 0, 123000)},
      {"2024-05-01 15:00:00.000001+05:30", at(2024, 5, 1, 9, 30, 0, 1)},
      {"2024-05-01 01:30:00-08", at(2024, 5, 1, 9, 30, 0)},
      {"2024-05-01", at(2024, 5, 1, 0, 0, 0)},
      {"2024-05-01T09:30:00+00", std::nullopt},
      {"2024-05-01 09:30", std::nullopt},
      {"2024-05-01 09:30:00+", std::nullopt},
      {"infinity", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParsePgTimestamp(c.in), c.want);
  }
}

TEST(LogTimestamp, IsYearMonthDayHourMinuteSecond) {
  EXPECT_TRUE(std::regex_match(LogTimestamp(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"))) << LogTimestamp();
}

}  // namespace
}  // namespace latchkey
