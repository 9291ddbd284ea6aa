// UUIDs in every accepted form, RFC 3339 times and PostgreSQL's timestamp
// text. The input is offered to all three readers.
#include <string>

#include "fuzz_check.h"
#include "util/time.h"
#include "util/uuid.h"

namespace {

void CheckUUID(std::string_view text) {
  auto id = latchkey::ParseUUID(text);
  if (!id) return;
  const std::string canonical = latchkey::ToString(*id);
  FUZZ_CHECK(canonical.size() == 36);
  FUZZ_CHECK(latchkey::ParseUUID(canonical) == id);
  // The input's hexadecimal digits are the UUID's, in order, in any case.
  std::string digits;
  std::string_view rest = text;
  if (rest.size() == 45) rest.remove_prefix(9);  // urn:uuid:
  for (char ch : rest) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) {
      digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
  }
  std::string want;
  for (char ch : canonical) {
    if (ch != '-') want.push_back(ch);
  }
  FUZZ_CHECK(digits == want);
}

void CheckTimes(std::string_view text) {
  if (auto t = latchkey::ParseRFC3339(text)) {
    // What the service writes of a time it read, it reads back as the same
    // instant.
    FUZZ_CHECK(latchkey::ParseRFC3339(latchkey::FormatRFC3339(*t)) == t);
  }
  if (auto t = latchkey::ParsePgTimestamp(text)) {
    // The store's own output is in UTC; with any other offset it may name an
    // instant beyond the years that RFC 3339 text can hold.
    if (*t >= latchkey::kZeroTime && *t <= latchkey::kLatestTime) {
      FUZZ_CHECK(latchkey::ParseRFC3339(latchkey::FormatRFC3339(*t)) == t);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = latchkey::fuzz::Text(data, size);
  CheckUUID(text);
  CheckTimes(text);
  return 0;
}
