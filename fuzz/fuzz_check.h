// What every fuzz target shares: a property check that stops the run with the
// broken property named (libFuzzer then keeps the input as a crash), and
// splitting one input into the several texts a target reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace latchkey::fuzz {

// The standard error of the process as it started: a target whose code under
// test is noisy runs with its standard error closed, and a broken property
// must still be told.
inline const int kReportFd = ::dup(STDERR_FILENO);

[[noreturn]] inline void PropertyFailed(const char* what, const char* file, int line) {
  const std::string text = std::string("property failed: ") + what + " at " + file + ":" + std::to_string(line) + "\n";
  (void)!::write(kReportFd >= 0 ? kReportFd : STDERR_FILENO, text.data(), text.size());
  std::abort();
}

}  // namespace latchkey::fuzz

#define FUZZ_CHECK(cond)                                                      \
  do {                                                                        \
    if (!(cond)) ::latchkey::fuzz::PropertyFailed(#cond, __FILE__, __LINE__); \
  } while (0)

namespace latchkey::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts text at every occurrence of sep into at most n parts; the last part
// keeps the rest, and missing parts are empty.
inline std::vector<std::string_view> SplitN(std::string_view text, std::string_view sep, std::size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    const auto at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  parts.push_back(text);
  parts.resize(n);
  return parts;
}

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF). Written here on its own so that it checks the service's
// decoders rather than repeating them.
inline bool ValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace latchkey::fuzz
