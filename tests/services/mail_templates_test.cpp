// The mail texts: every kind in both languages, values filled in (escaped
// in HTML), the language chosen from the request's locale, and subjects
// written as RFC 2047 encoded words.
#include "services/mail_templates.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace latchkey::services {
namespace {

TEST(MailTemplates, EveryKindHasBothPartsInBothLanguages) {
  for (const char* kind : {"verify_email", "change_email", "email_changing", "password_reset", "password_changed",
                           "second_factor_reset"}) {
    for (const char* locale : {"en", "de"}) {
      SCOPED_TRACE(std::string(kind) + "." + locale);
      auto m = RenderMail(kind, locale, "ada@example.test", {{"name", "Ada"}, {"email", "ada@example.test"}});
      ASSERT_TRUE(m.has_value());
      EXPECT_FALSE(m->Subject.empty());
      EXPECT_NE(m->Text.find("Ada"), std::string::npos);
      EXPECT_NE(m->HTML.find("Ada"), std::string::npos);
      EXPECT_EQ(m->Text.find("{{name}}"), std::string::npos);
    }
  }
  EXPECT_FALSE(RenderMail("no_such_kind", "en", "a@b", {}).has_value());
}

TEST(MailTemplates, ChoosesTheLanguageByTheFirstOfTheLocale) {
  struct Case {
    const char* locale;
    const char* want;
  } cases[] = {{"de", "de"},
               {"DE-at", "de"},
               {"de-DE,de;q=0.9,en;q=0.8", "de"},
               {"en-US,de;q=0.5", "en"},
               {"", "en"},
               {"fr", "en"},
               {"deu", "en"},
               {"de_CH", "de"}};
  for (const auto& c : cases) EXPECT_EQ(MailLocale(c.locale), c.want) << c.locale;
  auto de = RenderMail("password_reset", "de-DE", "a@b", {});
  ASSERT_TRUE(de.has_value());
  EXPECT_EQ(de->Subject, "Passwort zurücksetzen");
}

TEST(MailTemplates, FillsValuesEscapedInHTMLOnly) {
  auto m = RenderMail("password_reset", "en", "a@b",
                      {{"name", "<b>Ada</b> & \"Co\""}, {"link", "https://front.test/reset?token=a&b"}});
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->Text.find("Hello <b>Ada</b> & \"Co\","), std::string::npos);
  EXPECT_NE(m->Text.find("https://front.test/reset?token=a&b\n"), std::string::npos);
  EXPECT_NE(m->HTML.find("Hello &lt;b&gt;Ada&lt;/b&gt; &amp; &quot;Co&quot;,"), std::string::npos);
  EXPECT_NE(m->HTML.find("href=\"https://front.test/reset?token=a&amp;b\""), std::string::npos);
  EXPECT_EQ(m->HTML.find("<b>Ada"), std::string::npos);
}

std::string decodeWords(std::string encoded) {
  std::string out;
  std::size_t at = 0;
  while ((at = encoded.find("=?UTF-8?B?", at)) != std::string::npos) {
    const auto end = encoded.find("?=", at + 10);
    const std::string b64 = encoded.substr(at + 10, end - at - 10);
    std::string bytes(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    bytes.resize(static_cast<std::size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
    out += bytes;
    at = end + 2;
  }
  return out;
}

TEST(MailHeaders, EncodesSubjectsOutsidePrintableASCIIInWholeCharacters) {
  EXPECT_EQ(EncodeHeaderText("Reset your password"), "Reset your password");
  const std::string long_german = "Bestätigen Sie Ihre neue E-Mail-Adresse für Ihr Konto bei Latchkey – jetzt öffnen";
  const std::string encoded = EncodeHeaderText(long_german);
  EXPECT_EQ(decodeWords(encoded), long_german);
  std::size_t start = 0;
  for (;;) {
    const auto end = encoded.find("\r\n ", start);
    const std::string word = encoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
    if (end == std::string::npos) break;
    start = end + 3;
  }
  // A line break in a value can never start a header of its own.
  EXPECT_EQ(EncodeHeaderText("a\r\nBcc: eve@example.test").find("\r\nBcc"), std::string::npos);
  EXPECT_EQ(MailboxAddress("Latchkey <noreply@latchkey.test>"), "noreply@latchkey.test");
  EXPECT_EQ(MailboxAddress("noreply@latchkey.test"), "noreply@latchkey.test");
}

}  // namespace
}  // namespace latchkey::services
