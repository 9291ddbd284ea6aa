// Time-based one-time codes as authenticator apps make them: HMAC-SHA-1 over
// 30-second steps, six digits. The secret travels as base32 in an otpauth://
// address (and its QR code) and is stored sealed; nothing here keeps state.
//
//   std::optional<std::int64_t> step = MatchTOTP(secret, "123456", Now(), lastStep);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time.h"

namespace latchkey::services {

inline constexpr std::int64_t kTOTPStepSeconds = 30;
inline constexpr std::size_t kTOTPSecretBytes = 20;

// The step that contains t: whole seconds since the epoch over 30.
std::int64_t TOTPStep(Time t);
// The six digits for one step.
std::string TOTPCode(std::string_view secret, std::int64_t step);
// The step of code among the step of now and one step either side, when it
// is newer than lastUsed (a code, once used, never counts again, and neither
// does an older one); nullopt otherwise, also for anything but six digits.
std::optional<std::int64_t> MatchTOTP(std::string_view secret, std::string_view code, Time now, std::int64_t lastUsed);

// RFC 4648 base32 without padding, upper case, as authenticator apps read it.
std::string Base32Encode(std::string_view bytes);
// otpauth://totp/<issuer>:<account>?secret=…&issuer=…&algorithm=SHA1&digits=6&period=30
std::string OTPAuthURI(std::string_view issuer, std::string_view account, std::string_view secret);

}  // namespace latchkey::services
