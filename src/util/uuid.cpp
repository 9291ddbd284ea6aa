#include "util/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace latchkey {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads 32 hex digits, with dashes required exactly at the canonical places
// when dashed is set.
std::optional<UUID> parseDigits(std::string_view s, bool dashed) {
  UUID id{};
  size_t byte = 0;
  for (size_t i = 0; i < s.size();) {
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i]);
    int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0 || byte >= 16) return std::nullopt;
    id.data[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (byte != 16) return std::nullopt;
  return id;
}

}  // namespace

UUID NewUUID() {
  // The generator holds its own random state; one per thread keeps generation
  // lock-free and safe under concurrent requests.
  thread_local boost::uuids::random_generator generator;
  return generator();
}

UUID NewPlainUUID() {
  thread_local boost::uuids::random_generator_mt19937 generator;
  return generator();
}

std::string ToString(const UUID& id) { return boost::uuids::to_string(id); }

std::optional<UUID> ParseUUID(std::string_view text) {
  switch (text.size()) {
    case 36:
      return parseDigits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parseDigits(text.substr(1, 36), true);
    case 45:
      if (!equalsIgnoreCase(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parseDigits(text.substr(9), true);
    case 32:
      return parseDigits(text, false);
    default:
      return std::nullopt;
  }
}

}  // namespace latchkey
