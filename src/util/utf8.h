// The one UTF-8 reader: a sequence is well formed only in its shortest form,
// outside the surrogates and at most U+10FFFF; every byte that starts no such
// sequence reads as one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace latchkey {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementCharacter when !valid
  std::size_t size;  // bytes read: 1 for a malformed byte
  bool valid;
};

// The code point at the start of s, which must not be empty.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r (at most U+10FFFF, no surrogate).
void AppendRune(char32_t r, std::string& out);

// s with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);

}  // namespace latchkey
