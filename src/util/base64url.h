// base64url without padding, the text form of every token and of every JOSE
// part. Decoding is strict: one text for each byte string, so a token or a
// signature cannot be presented in a second spelling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace latchkey {

std::string Base64URLEncode(std::string_view bytes);

// nullopt for padding, characters outside the URL-safe alphabet, a length
// that no byte string encodes to, or unused low bits that are not zero.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace latchkey
