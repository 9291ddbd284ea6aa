// Authenticated encryption of secrets at rest with AES-256-GCM under one
// 32-byte key (the KEY_ENCRYPTION_KEY setting). A sealed text names the
// row it belongs to through its associated data, so a sealed value copied
// into another row does not open there.
//
//   ASSIGN_OR_RETURN(SecretBox box, SecretBox::FromBase64(setting));
//   ASSIGN_OR_RETURN(std::string sealed, box.Seal(pem, kid));
//   ASSIGN_OR_RETURN(std::string pem, box.Open(sealed, kid));
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "util/error.h"

namespace latchkey {

// A sealed text that does not open: another key, other associated data, or
// changed bytes.
extern const Error ErrSealBroken;

class SecretBox {
 public:
  static constexpr std::size_t kKeyBytes = 32;

  // The key as standard base64 (with padding) of exactly 32 bytes.
  static Result<SecretBox> FromBase64(std::string_view text);
  explicit SecretBox(const std::array<unsigned char, kKeyBytes>& key) : key_(key) {}

  // base64url of a version byte, a fresh 12-byte nonce, the ciphertext and
  // the 16-byte tag.
  Result<std::string> Seal(std::string_view plaintext, std::string_view associated) const;
  Result<std::string> Open(std::string_view sealed, std::string_view associated) const;

 private:
  std::array<unsigned char, kKeyBytes> key_;
};

}  // namespace latchkey
