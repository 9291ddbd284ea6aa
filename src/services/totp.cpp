/*
 * Turns a shared secret and a time into the six-digit code of a 30-second step, and checks a typed
 * code against the steps around now. MatchTOTP gets the current step from TOTPStep and asks
 * TOTPCode for each candidate; OTPAuthURI carries the same secret to the app through Base32Encode.
 * The digits, period and hash written into the address must agree with what TOTPCode and
 * kTOTPStepSeconds compute, or the app's codes stop matching.
 */
#include "services/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "services/helpers.h"

namespace latchkey::services {

std::int64_t TOTPStep(Time t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<std::int64_t>(seconds) / kTOTPStepSeconds;
}

std::string TOTPCode(std::string_view secret, std::int64_t step) {
  std::array<unsigned char, 8> counter{};
  auto value = static_cast<std::uint64_t>(step);
  // The counter is hashed as eight big-endian bytes, so the loop fills from the last index down:
  // step 258 ends in 0x01 0x02. Testing i-- > 0 ends the loop before the unsigned index is used
  // wrapped.
  for (std::size_t i = counter.size(); i-- > 0;) {
    counter[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter.data(), counter.size(), mac.data(), &len);
  // Dynamic truncation: four bytes from the offset that the last nibble names.
  const std::size_t offset = mac[len - 1] & 0x0f;
  const std::uint32_t binary =
      (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
      (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | static_cast<std::uint32_t>(mac[offset + 3]);
  std::string code = std::to_string(binary % 1000000);
  // Leading zeros are part of the code: a remainder of 4711 becomes 004711.
  return std::string(6 - code.size(), '0') + code;
}

std::optional<std::int64_t> MatchTOTP(std::string_view secret, std::string_view code, Time now, std::int64_t lastUsed) {
  if (code.size() != 6) return std::nullopt;
  for (char ch : code) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  const std::int64_t current = TOTPStep(now);
  // Every candidate is computed and compared, so the time taken does not
  // tell which step matched.
  std::optional<std::int64_t> found;
  for (std::int64_t step = current - 1; step <= current + 1; ++step) {
    if (ConstantTimeEquals(TOTPCode(secret, step), code) && step > lastUsed) found = step;
  }
  return found;
}

std::string Base32Encode(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // Bits not yet written stay at the low end of buffer: one byte leaves 3 over, five bytes come
    // out even as eight characters.
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string OTPAuthURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  auto escape = [](std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); };
  std::string uri = "otpauth://totp/" + escape(issuer) + ":" + escape(account);
  uri += "?secret=" + Base32Encode(secret);
  uri += "&issuer=" + escape(issuer);
  uri += "&algorithm=SHA1&digits=6&period=30";
  return uri;
}

}  // namespace latchkey::services
