#include "util/base64url.h"

#include <string>

#include <gtest/gtest.h>

namespace latchkey {
namespace {

TEST(Base64URL, RoundTripsKnownTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\x00\x01", 2), "AAE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.text);
    EXPECT_EQ(Base64URLDecode(c.text), c.bytes);
  }
}

TEST(Base64URL, RefusesEverySecondSpelling) {
  // Padding, the standard alphabet, white space, a length no bytes encode
  // to, and spare bits after the last whole byte that are set ("Zh" is "Zg",
  // "Zm9" and "Zm-" are "Zm8", each with a spare bit set).
  for (const char* text : {"Zg==", "Zm8=", "+/+/", "Zm9v\n", "Z", "Zm9vY", "Zh", "Zm9", "Zm-"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64URLDecode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace latchkey
