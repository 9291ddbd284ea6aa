#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace latchkey {
namespace {

TEST(DecodeRuneTest, ReadsWellFormedSequencesOnly) {
  struct Case {
    const char* name;
    std::string in;
    char32_t rune;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII", "a!", U'a', 1, true},
      {"NUL is a character", std::string("\0x", 2), 0, 1, true},
      {"two bytes", "\xC3\xA9x", 0xE9, 2, true},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"overlong blank", "\xC0\xA0", kReplacementCharacter, 1, false},
      {"overlong C1", "\xC1\xBF", kReplacementCharacter, 1, false},
      {"overlong three bytes", "\xE0\x80\xAF", kReplacementCharacter, 1, false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", kReplacementCharacter, 1, false},
      {"surrogate", "\xED\xA0\x80", kReplacementCharacter, 1, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kReplacementCharacter, 1, false},
      {"no such lead byte", "\xF5\x80\x80\x80", kReplacementCharacter, 1, false},
      {"lone continuation", "\x80x", kReplacementCharacter, 1, false},
      {"cut short", "\xE2\x82", kReplacementCharacter, 1, false},
      {"continuation missing", "\xC3x", kReplacementCharacter, 1, false},
      {"Latin-1 byte", "\xE9t\xE9", kReplacementCharacter, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.valid, c.valid);
  }
}

TEST(AppendRuneTest, WritesWhatDecodeRuneReads) {
  for (char32_t r : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                     char32_t{0x10000}, char32_t{0x10FFFF}}) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    std::string out;
    AppendRune(r, out);
    const DecodedRune d = DecodeRune(out);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, out.size());
  }
}

TEST(SanitizeUTF8Test, ReplacesEachByteThatStartsNoSequence) {
  EXPECT_EQ(SanitizeUTF8("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(SanitizeUTF8("a\xC0\xA0z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(SanitizeUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(SanitizeUTF8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(SanitizeUTF8(""), "");
}

}  // namespace
}  // namespace latchkey
