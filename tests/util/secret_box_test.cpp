#include "util/secret_box.h"

#include <string>

#include <gtest/gtest.h>

#include "util/base64url.h"

namespace latchkey {
namespace {

// 32 bytes 0x00..0x1f in standard base64.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kOtherKey = "HxAREhMUFRYXGBkaGxwdHh8AAQIDBAUGBwgJCgsMDQ4=";

SecretBox box(const char* key) {
  auto b = SecretBox::FromBase64(key);
  EXPECT_TRUE(b.has_value()) << ErrorText(b.error());
  return *b;
}

TEST(SecretBox, SealsAndOpensUnderItsKeyAndAssociatedData) {
  const SecretBox b = box(kKey);
  for (const std::string& plain :
       {std::string(), std::string("-----BEGIN PRIVATE KEY-----\n..."), std::string(4096, '\x01')}) {
    auto sealed = b.Seal(plain, "kid-1");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->find("PRIVATE"), std::string::npos);
    auto opened = b.Open(*sealed, "kid-1");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce each time: the same secret never seals to the same text.
  EXPECT_NE(*b.Seal("same", "kid-1"), *b.Seal("same", "kid-1"));
}

TEST(SecretBox, RefusesWhatItDidNotSeal) {
  const SecretBox b = box(kKey);
  const std::string sealed = *b.Seal("the private key", "kid-1");
  std::string raw = *Base64URLDecode(sealed);
  auto flipped = [&](std::size_t at) {
    std::string copy = raw;
    copy[at] = static_cast<char>(copy[at] ^ 1);
    return Base64URLEncode(copy);
  };
  struct Case {
    const char* name;
    std::string sealed;
    std::string associated;
    const char* key;
  };
  const Case cases[] = {
      {"other key", sealed, "kid-1", kOtherKey},
      {"other row", sealed, "kid-2", kKey},
      {"changed version", flipped(0), "kid-1", kKey},
      {"changed nonce", flipped(3), "kid-1", kKey},
      {"changed ciphertext", flipped(15), "kid-1", kKey},
      {"changed tag", flipped(raw.size() - 1), "kid-1", kKey},
      {"cut short", Base64URLEncode(raw.substr(0, 20)), "kid-1", kKey},
      {"not base64url", sealed + "=", "kid-1", kKey},
      {"empty", "", "kid-1", kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = box(c.key).Open(c.sealed, c.associated);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), ErrSealBroken);
  }
}

TEST(SecretBox, KeySettingMustBeThirtyTwoBytesOfStandardBase64) {
  for (const char* text :
       {"", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",   // no padding
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",      // 31 bytes
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==",  // 34 bytes
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-h8=",      // URL alphabet
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaG=wdHh8=", " AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SecretBox::FromBase64(text).has_value());
  }
}

}  // namespace
}  // namespace latchkey
