// Go-style durations, the one reader of every duration the service is given
// (settings and connection-string parameters alike). Whole numbers and units
// are counted exactly in 64-bit nanoseconds, so a text reads the same
// everywhere.
#pragma once

#include <chrono>
#include <string_view>

#include "util/error.h"

namespace latchkey {

// An optionally signed sequence of decimal numbers with optional fractions and
// units ns, us (µs), ms, s, m, h: "90s", "1h30m", "1.5h", "-250ms"; "0" needs
// no unit. Anything outside the range of a signed 64-bit count of nanoseconds
// is refused.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace latchkey
