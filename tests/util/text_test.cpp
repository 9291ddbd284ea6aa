#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace latchkey {
namespace {

TEST(IsStorableText, AcceptsWellFormedUTF8AndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "admin@example.com", true},
      {"two-byte", "J\xC3\xBCrgen", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"NUL", std::string("a\0b", 3), false},
      {"lone continuation byte", "a\x80", false},
      {"latin-1 byte", "J\xFCrgen", false},
      {"cut short", "\xE2\x82", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong NUL", "\xC0\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStorableText(c.text), c.want);
  }
}

}  // namespace
}  // namespace latchkey
