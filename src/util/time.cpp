#include "util/time.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace latchkey {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A small cursor over the text; every reader returns false on any mismatch so
// the parsers stay flat.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  bool Done() const { return pos == s.size(); }
  bool Peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++pos;
    return true;
  }
  // Exactly n decimal digits.
  bool Digits(size_t n, int& out) {
    if (s.size() - pos < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  // A fraction after the decimal point: any number of digits, as RFC 3339
  // allows, kept to microseconds.
  bool Fraction(microseconds& out) {
    size_t start = pos;
    long long us = 0;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 6) us = us * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) {
      pos = start;
      return false;
    }
    for (size_t i = n; i < 6; ++i) us *= 10;
    out = microseconds(us);
    return true;
  }
};

// Date and clock fields, range-checked (day against its month, no leap second).
bool readDateTime(Reader& r, char separator, std::chrono::sys_days& day, seconds& tod, bool& has_time) {
  int y = 0, mo = 0, d = 0;
  if (!r.Digits(4, y) || !r.Eat('-') || !r.Digits(2, mo) || !r.Eat('-') || !r.Digits(2, d)) return false;
  if (y == 0) return false;  // no year 0 in the calendar the database speaks
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return false;
  day = std::chrono::sys_days(ymd);
  has_time = false;
  tod = seconds(0);
  if (r.Done()) return true;
  if (!r.Eat(separator)) return false;
  int h = 0, mi = 0, sec = 0;
  if (!r.Digits(2, h) || !r.Eat(':') || !r.Digits(2, mi) || !r.Eat(':') || !r.Digits(2, sec)) return false;
  if (h > 23 || mi > 59 || sec > 59) return false;
  tod = hours(h) + minutes(mi) + seconds(sec);
  has_time = true;
  return true;
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339(Time t) {
  auto day = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day};
  auto rest = t - day;
  auto h = std::chrono::duration_cast<hours>(rest);
  rest -= h;
  auto mi = std::chrono::duration_cast<minutes>(rest);
  rest -= mi;
  auto sec = std::chrono::duration_cast<seconds>(rest);
  rest -= sec;
  long long us = rest.count();

  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(mi.count()), static_cast<long long>(sec.count()));
  std::string out(buf, static_cast<size_t>(n));
  if (us != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, "%06lld", us);
    size_t len = 6;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  out += 'Z';
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view text) {
  Reader r{text};
  std::chrono::sys_days day;
  seconds tod;
  bool has_time = false;
  if (!readDateTime(r, 'T', day, tod, has_time) || !has_time) return std::nullopt;
  microseconds frac{0};
  if (r.Eat('.') && !r.Fraction(frac)) return std::nullopt;
  minutes offset{0};
  if (r.Eat('Z')) {
  } else if (r.Peek('+') || r.Peek('-')) {
    bool negative = r.Peek('-');
    ++r.pos;
    int oh = 0, om = 0;
    if (!r.Digits(2, oh) || !r.Eat(':') || !r.Digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (!r.Done()) return std::nullopt;
  const Time t = Time(day) + tod + frac - offset;
  // The offset may carry a time at either end of the calendar into year 0 or
  // year 10000, which the database keeps but the service can neither write
  // nor read back.
  if (t < kZeroTime || t > kLatestTime) return std::nullopt;
  return t;
}

std::optional<Time> ParsePgTimestamp(std::string_view text) {
  Reader r{text};
  std::chrono::sys_days day;
  seconds tod;
  bool has_time = false;
  if (!readDateTime(r, ' ', day, tod, has_time)) return std::nullopt;
  if (!has_time) return Time(day);
  microseconds frac{0};
  if (r.Eat('.') && !r.Fraction(frac)) return std::nullopt;
  seconds offset{0};
  if (r.Peek('+') || r.Peek('-')) {
    bool negative = r.Peek('-');
    ++r.pos;
    int oh = 0, om = 0, os = 0;
    if (!r.Digits(2, oh)) return std::nullopt;
    if (r.Eat(':') && !r.Digits(2, om)) return std::nullopt;
    if (r.Eat(':') && !r.Digits(2, os)) return std::nullopt;
    offset = hours(oh) + minutes(om) + seconds(os);
    if (negative) offset = -offset;
  }
  if (!r.Done()) return std::nullopt;
  return Time(day) + tod + frac - offset;
}

std::string LocalTimeText(const char* format) {
  // Formatting local time takes the C library's time-zone lock; one line
  // after another mostly falls in the same second, so each thread keeps the
  // text of the last second it formatted, per format.
  struct Cached {
    const char* format = nullptr;
    std::time_t second = -1;
    char text[48] = {};
    size_t size = 0;
  };
  thread_local Cached cache[4];
  const std::time_t now = std::time(nullptr);
  Cached* slot = &cache[0];
  for (Cached& c : cache) {
    if (c.format == format || c.format == nullptr) {
      slot = &c;
      break;
    }
  }
  if (slot->format != format || slot->second != now) {
    std::tm local{};
    localtime_r(&now, &local);
    slot->format = format;
    slot->size = std::strftime(slot->text, sizeof slot->text, format, &local);
    slot->second = now;
  }
  return std::string(slot->text, slot->size);
}

std::string LogTimestamp() { return LocalTimeText("%Y/%m/%d %H:%M:%S"); }

}  // namespace latchkey
