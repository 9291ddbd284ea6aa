// Instants as the service stores and renders them: microsecond precision (the
// precision of PostgreSQL's timestamptz), RFC 3339 text in JSON.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace latchkey {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// The current time of the service's clock.
Time Now();

// The zero time, 0001-01-01T00:00:00Z: what an instant that was not given
// reads as, distinct from the Unix epoch.
inline constexpr Time kZeroTime = std::chrono::time_point_cast<std::chrono::microseconds>(
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1});

// The last instant of year 9999, the latest one the four-digit years of
// RFC 3339 can name.
inline constexpr Time kLatestTime = std::chrono::time_point_cast<std::chrono::microseconds>(
                                        std::chrono::sys_days{std::chrono::year{10000} / std::chrono::January / 1}) -
                                    std::chrono::microseconds(1);

// RFC 3339 in UTC with as many fractional-second digits as needed (none for a
// whole second): 2024-05-01T09:30:00Z, 2024-05-01T09:30:00.25Z.
std::string FormatRFC3339(Time t);

// Parses RFC 3339 date-time text with a zone ("Z" or ±hh:mm) and an optional
// fraction of any length (cut to microseconds). A bare date, a missing zone
// or an instant outside the years 1 to 9999 in UTC fails.
std::optional<Time> ParseRFC3339(std::string_view text);

// Parses PostgreSQL's ISO output of timestamptz ("2024-05-01 09:30:00.123+00",
// zones with minutes like "+05:30" included) and of date ("2024-05-01",
// read as midnight UTC).
std::optional<Time> ParsePgTimestamp(std::string_view text);

// The local date and time as year/month/day hour:minute:second, the prefix of
// every standard log line.
std::string LogTimestamp();

// The local date and time of the current second in a strftime format (at most
// 47 characters of output). The format is recognised by its address, so pass a
// string literal.
std::string LocalTimeText(const char* format);

}  // namespace latchkey
