// Authenticator-app codes against an independent generator (oathtool), at
// the edges of a 30-second step, with the step either side accepted, older
// and used steps refused.
#include "services/totp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "services/qr_code.h"

namespace latchkey::services {
namespace {

// The RFC 6238 test secret ("12345678901234567890").
const std::string kSecret = "12345678901234567890";

Time At(std::int64_t unixSeconds) { return Time(std::chrono::seconds(unixSeconds)); }

// oathtool's code for the secret at a moment.
std::string Oathtool(const std::string& base32, std::int64_t unixSeconds) {
  std::string command = "oathtool --totp -b -N @" + std::to_string(unixSeconds) + " " + base32;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return "";
  char line[64] = {};
  std::string code = fgets(line, sizeof line, out) != nullptr ? std::string(line) : "";
  pclose(out);
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  return code;
}

TEST(TOTPTest, CodesMatchOathtoolAtStepEdges) {
  const std::string base32 = Base32Encode(kSecret);
  ASSERT_EQ(base32, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  for (std::int64_t t : {59LL, 60LL, 1111111109LL, 1111111110LL, 1234567890LL, 2000000000LL, 1700000009LL, 1700000010LL,
                         20000000000LL}) {
    SCOPED_TRACE(t);
    const std::string want = Oathtool(base32, t);
    ASSERT_EQ(want.size(), 6u) << "oathtool gave no code";
    EXPECT_EQ(TOTPCode(kSecret, TOTPStep(At(t))), want);
  }
  // The RFC's own SHA-1 vector, truncated to six digits.
  EXPECT_EQ(TOTPCode(kSecret, TOTPStep(At(59))), "287082");
}

TEST(TOTPTest, AcceptsOneStepOfSkewAndRefusesReplay) {
  const std::string base32 = Base32Encode(kSecret);
  const std::int64_t now = 1700000015;  // in the middle of a step
  const std::int64_t step = now / 30;
  struct Case {
    const char* name;
    std::int64_t codeTime;
    std::int64_t lastUsed;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"current step", now, 0, step},
      {"step before", now - 30, 0, step - 1},
      {"step after", now + 30, 0, step + 1},
      {"two steps before", now - 60, 0, std::nullopt},
      {"two steps after", now + 60, 0, std::nullopt},
      {"current step used already", now, step, std::nullopt},
      {"step before, after the current one was used", now - 30, step, std::nullopt},
      {"step after, once the current one was used", now + 30, step, step + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchTOTP(kSecret, Oathtool(base32, c.codeTime), At(now), c.lastUsed), c.want);
  }
  // The last second of a step still takes the step before; the first of the
  // next no longer does.
  const std::string early = Oathtool(base32, 1700000010 - 31);
  EXPECT_TRUE(MatchTOTP(kSecret, early, At(1700000010 - 1), 0).has_value());
  EXPECT_FALSE(MatchTOTP(kSecret, early, At(1700000010 + 29), 0).has_value());
  for (const char* malformed : {"", "12345", "1234567", "12345a", " 12345"}) {
    EXPECT_FALSE(MatchTOTP(kSecret, malformed, At(now), 0).has_value()) << malformed;
  }
}

TEST(TOTPTest, EnrolmentAddressAndQRCode) {
  EXPECT_EQ(OTPAuthURI("id.example.com", "ada+x@example.com", kSecret),
            "otpauth://totp/id.example.com:ada%2Bx%40example.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
            "&issuer=id.example.com&algorithm=SHA1&digits=6&period=30");
  auto qr = QRCodeSVGDataURI(OTPAuthURI("id.example.com", "ada@example.com", kSecret));
  ASSERT_TRUE(qr.has_value());
  EXPECT_TRUE(qr->starts_with("data:image/svg+xml;base64,PHN2Zy")) << qr->substr(0, 40);
}

}  // namespace
}  // namespace latchkey::services
