// Scope lists as requests send them (white-space separated, any Unicode
// white space), the JSON lists stored for clients and tokens, and the checks
// built on both. The input is two lines: a JSON list, then a scope text.
#include <algorithm>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "models/records.h"
#include "services/helpers.h"

namespace {

namespace services = latchkey::services;

// Unicode's White_Space characters, encoded, for a check that does not lean
// on the decoder under test.
constexpr std::string_view kSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool HasSpace(std::string_view s) {
  return std::any_of(std::begin(kSpaces), std::end(kSpaces),
                     [s](std::string_view sp) { return s.find(sp) != std::string_view::npos; });
}

bool StartsOrEndsWithSpace(std::string_view s) {
  return std::any_of(std::begin(kSpaces), std::end(kSpaces),
                     [s](std::string_view sp) { return s.starts_with(sp) || s.ends_with(sp); });
}

void CheckScopeText(std::string_view text) {
  const latchkey::models::ScopeList scopes = services::parseScopes(text);
  if (!scopes) {
    // Nothing but white space (or nothing at all).
    FUZZ_CHECK(services::trimUnicodeSpace(text).empty());
    return;
  }
  FUZZ_CHECK(!scopes->empty());
  std::set<std::string> seen;
  std::string joined;
  for (const auto& s : *scopes) {
    FUZZ_CHECK(!s.empty());
    FUZZ_CHECK(seen.insert(s).second);
    FUZZ_CHECK(text.find(s) != std::string_view::npos);
    if (latchkey::fuzz::ValidUTF8(s)) FUZZ_CHECK(!HasSpace(s));
    joined += s + " ";
  }
  FUZZ_CHECK(services::parseScopes(joined) == scopes);
  // A requested list is always contained in itself, and in the client's list
  // made of it (stored lists are JSON, so UTF-8).
  FUZZ_CHECK(services::ScopesContain(scopes, scopes));
  if (latchkey::fuzz::ValidUTF8(text)) {
    FUZZ_CHECK(services::ScopesAllowed(latchkey::models::EncodeScopes(scopes), scopes));
  }

  const std::string_view trimmed = services::trimUnicodeSpace(text);
  FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
  FUZZ_CHECK(services::trimUnicodeSpace(trimmed) == trimmed);
  if (latchkey::fuzz::ValidUTF8(text)) FUZZ_CHECK(!StartsOrEndsWithSpace(trimmed));
}

void CheckStoredList(std::string_view json, std::string_view text) {
  const latchkey::models::ScopeList list = services::DecodeStringList(json);
  if (list) FUZZ_CHECK(services::DecodeStringList(latchkey::models::EncodeScopes(list)) == list);

  const latchkey::models::ScopeList requested = services::parseScopes(text);
  const bool allowed = services::ScopesAllowed(json, requested);
  bool want = true;
  if (requested && !requested->empty()) {
    want = list.has_value() && std::all_of(requested->begin(), requested->end(), [&](const std::string& s) {
             return std::find(list->begin(), list->end(), s) != list->end();
           });
  }
  FUZZ_CHECK(allowed == want);

  const std::string uri(services::trimUnicodeSpace(text));
  const bool registered = list && std::find(list->begin(), list->end(), uri) != list->end();
  FUZZ_CHECK(services::redirectURIMatches(json, uri) == registered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = latchkey::fuzz::Text(data, size);
  const auto lines = latchkey::fuzz::SplitN(input, "\n", 2);
  CheckScopeText(input);
  CheckScopeText(lines[1]);
  CheckStoredList(lines[0], lines[1]);
  return 0;
}
