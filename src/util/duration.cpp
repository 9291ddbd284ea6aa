#include "util/duration.h"

#include <cstdint>
#include <optional>

#include "util/text.h"

namespace latchkey {
namespace {

// Go's duration units in nanoseconds.
std::optional<std::uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // us, µs (micro sign), μs (mu)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return std::nullopt;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string quoted = Quoted(text);
  auto invalid = [&] { return Fail(NewError("invalid duration " + quoted)); };
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && (s.front() < '0' || s.front() > '9')) return invalid();
    // Whole part.
    std::uint64_t whole = 0;
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
      if (whole > (kLimit - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[digits] - '0');
      if (whole > kLimit) return invalid();
      ++digits;
    }
    bool had_whole = digits > 0;
    s.remove_prefix(digits);
    // Fraction: digits beyond what fits are dropped, as they cannot matter.
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t n = 0;
      bool overflow = false;
      while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        if (!overflow) {
          if (frac > (kLimit - 1) / 10) {
            overflow = true;
          } else {
            std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(s[n] - '0');
            if (next > kLimit) {
              overflow = true;
            } else {
              frac = next;
              scale *= 10;
            }
          }
        }
        ++n;
      }
      had_frac = n > 0;
      s.remove_prefix(n);
    }
    if (!had_whole && !had_frac) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    if (u == 0) return Fail(NewError("missing unit in duration " + quoted));
    std::string_view unit_text = s.substr(0, u);
    auto unit = unitNanos(unit_text);
    if (!unit) return Fail(NewError("unknown unit \"" + std::string(unit_text) + "\" in duration " + quoted));
    s.remove_prefix(u);

    if (whole > kLimit / *unit) return invalid();
    std::uint64_t v = whole * *unit;
    if (frac > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (negative) {
    return std::chrono::nanoseconds(total == kLimit ? INT64_MIN : -static_cast<std::int64_t>(total));
  }
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace latchkey
