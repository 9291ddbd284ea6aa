/*
 * Hashes and checks passwords and client secrets, makes random tokens and digests, and parses and
 * compares scope and redirect lists. JSON lists pass through DecodeStringList, and when it yields
 * nothing the redirect check fails and so does a request for scopes. Passwords and secrets are
 * hashed by BcryptHash and checked by BcryptVerify, both of which run the slow step on the CPU
 * pool while the caller waits. Operations that can fail for a reason return a Result, while the
 * checks just answer false. The histogram of verification times is shared by the whole process.
 */
#include "services/helpers.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <unordered_set>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "models/api_error.h"
#include "models/inputs.h"
#include "util/base64url.h"
#include "util/coroutine.h"
#include "util/utf8.h"

namespace latchkey::services {
namespace {

// bcrypt takes in at most 72 bytes of a password, so two longer ones with the same first 72 bytes
// would hash alike.
constexpr std::size_t kBcryptMaxBytes = 72;
constexpr unsigned long kBcryptCost = 10;
constexpr std::size_t kBcryptSaltEntropy = 16;

std::array<unsigned char, 32> sha256(std::string_view v) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  // EVP_Digest with SHA-256 cannot fail short of memory exhaustion; the
  // digest stays zeroed then, which matches no stored value.
  EVP_Digest(v.data(), v.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string openSSLError(std::string_view what) {
  // Takes the oldest entry off OpenSSL's error queue; with an empty queue the text is the bare
  // description.
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += ": ";
    text += buf.data();
  }
  return text;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the fixed-width spaces; the zero-width space U+200B lies just past
      // them and does not count as white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Pieces of s between runs of Unicode white space.
std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> fields;
  // npos means that no field is open. For " a  b" a field opens at 1 and closes at 2, another
  // opens at 4, and the line after the loop adds it because no space follows.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (isUnicodeSpace(d.rune)) {
      if (start != std::string_view::npos) {
        fields.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) fields.emplace_back(s.substr(start));
  return fields;
}

bool containsNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// crypt_data is too large for a worker's stack to carry comfortably.
struct CryptData {
  // The braces zero the structure, which crypt_r expects before its first use.
  crypt_data data{};
};

}  // namespace

// The result is a view into s, so it lives no longer than the text behind s. Text of white space
// alone gives an empty view.
std::string_view trimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(begin));
    if (!isUnicodeSpace(d.rune)) break;
    begin += d.size;
  }
  // end is the offset just past the last rune that is not a space. Runes vary in width, so the
  // scan runs forward: for " a b " begin is 1, end moves to 2 and then 4, and the inner space
  // stays.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    i += d.size;
    if (!isUnicodeSpace(d.rune)) end = i;
  }
  return s.substr(begin, end - begin);
}

const Error ErrPasswordTooLong = NewError("bcrypt: password length exceeds 72 bytes");

Result<std::string> newOpaqueToken(std::size_t nBytes) {
  std::vector<unsigned char> buf(nBytes);
  if (nBytes > 0 && RAND_bytes(buf.data(), static_cast<int>(nBytes)) != 1) {
    return Fail(NewError(openSSLError("random source")));
  }
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string sha256Hex(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto digest = sha256(v);
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High half first, so the byte 0xA7 becomes "a7"; 32 bytes give the 64 characters reserved.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool pkceVerifyS256(std::string_view verifier, std::string_view challenge) {
  auto digest = sha256(verifier);
  std::string computed = Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // The 32-byte digest encodes to 43 characters without padding, so a padded challenge of 44 is
  // refused here. The check also keeps the comparison below from reading past a shorter challenge.
  if (challenge.size() != computed.size()) return false;
  return CRYPTO_memcmp(computed.data(), challenge.data(), computed.size()) == 0;
}

models::ScopeList parseScopes(std::string_view scope) {
  std::vector<std::string> fields = splitFields(scope);
  if (fields.empty()) return std::nullopt;
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (auto& f : fields) {
    // insert copies f before the move empties it, and its flag is true only for a first sighting:
    // "read write read" gives read, write.
    if (seen.insert(f).second) kept.push_back(std::move(f));
  }
  return kept;
}

// An empty array decodes to a present but empty list, unlike text that fails to decode. One
// element that is not a string rejects the whole list rather than being skipped.
models::ScopeList DecodeStringList(std::string_view json) {
  if (json.empty()) return std::nullopt;
  try {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(json, ec);
    if (ec || !v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v.as_array().size());
    for (const auto& item : v.as_array()) {
      if (!item.is_string()) return std::nullopt;
      out.emplace_back(item.as_string());
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ScopesAllowed(std::string_view clientScopesJSON, const models::ScopeList& requested) {
  if (!requested || requested->empty()) return true;
  models::ScopeList allowed = DecodeStringList(clientScopesJSON);
  // With scopes requested, a list that cannot be decoded allows none of them.
  if (!allowed) return false;
  // The set holds views into the strings of allowed, which must stay alive and unchanged while it
  // is used.
  std::unordered_set<std::string_view> set(allowed->begin(), allowed->end());
  for (const auto& s : *requested) {
    if (!set.contains(s)) return false;
  }
  return true;
}

bool ScopesContain(const models::ScopeList& tokenScopes, const models::ScopeList& required) {
  if (!required || required->empty()) return true;
  if (!tokenScopes) return false;
  std::unordered_set<std::string_view> set(tokenScopes->begin(), tokenScopes->end());
  for (const auto& s : *required) {
    if (!set.contains(s)) return false;
  }
  return true;
}

bool redirectURIMatches(std::string_view redirectURIsJSON, std::string_view redirectURI) {
  models::ScopeList registered = DecodeStringList(redirectURIsJSON);
  if (!registered) return false;
  for (const auto& uri : *registered) {
    // Byte-for-byte equality with no normalising: a registered path "/cb" does not match "/cb/".
    if (uri == redirectURI) return true;
  }
  return false;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so two empty values are settled before the memory
  // comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool verifyClientSecret(std::string_view stored, std::string_view provided) {
  // An empty stored value demands no secret, so whatever is provided passes. This pairs with
  // HashClientSecret, which returns an empty string for an empty secret.
  if (stored.empty()) return true;
  if (provided.empty()) return false;
  // The "$2" prefix marks a bcrypt hash; another stored value is compared as it stands.
  if (stored.starts_with("$2")) return BcryptVerify(provided, stored);
  return ConstantTimeEquals(stored, provided);
}

Result<std::string> BcryptHash(std::string_view password) {
  if (password.size() > kBcryptMaxBytes) return Fail(ErrPasswordTooLong);
  // The hashing routine takes C strings: a NUL would silently end the
  // password early, so such input is refused rather than hashed short.
  if (containsNUL(password)) return Fail(NewError("bcrypt: password contains a NUL byte"));

  std::array<unsigned char, kBcryptSaltEntropy> entropy{};
  if (RAND_bytes(entropy.data(), static_cast<int>(entropy.size())) != 1) {
    return Fail(NewError(openSSLError("bcrypt: random source")));
  }
  // Receives "$2a$10$" followed by the salt in bcrypt's own base64, which tells crypt_r the
  // algorithm, cost and salt.
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(entropy.data()),
                       static_cast<int>(entropy.size()), setting.data(), static_cast<int>(setting.size())) == nullptr) {
    return Fail(NewError("bcrypt: cannot make a salt"));
  }
  auto cd = std::make_unique<CryptData>();
  std::string phrase(password);
  // The hashing is all CPU: a request's coroutine waits for it off its
  // I/O thread.
  const char* out = nullptr;
  // The lambda writes to locals by reference and out is read right after, so this relies on
  // RunOnCPUPool returning only once the work is done.
  RunOnCPUPool([&] { out = crypt_r(phrase.c_str(), setting.data(), &cd->data); });
  // crypt_r may signal failure with a null pointer or with a short string such as "*0", so both
  // are ruled out before the result counts as a hash.
  if (out == nullptr || std::string_view(out).substr(0, 2) != "$2") {
    return Fail(NewError("bcrypt: hashing failed"));
  }
  // out points into cd, which is freed on return, hence the copy.
  return std::string(out);
}

namespace {

metrics::Histogram& bcryptDurations() {
  // Built on first use, which the language makes safe when several threads arrive together.
  static metrics::Histogram histogram(metrics::LatencyBuckets());
  return histogram;
}

}  // namespace

const metrics::Histogram& BcryptVerifyDurations() { return bcryptDurations(); }

bool BcryptVerify(std::string_view password, std::string_view hash) {
  // No stored hash can come from such input (BcryptHash refuses it), and the
  // hashing routine would cut it rather than compare it whole.
  if (password.size() > kBcryptMaxBytes || containsNUL(password)) return false;
  // crypt_r picks its algorithm from the prefix, so anything but a bcrypt setting is turned away
  // first. Calls refused here or above add nothing to the histogram.
  if (!hash.starts_with("$2") || containsNUL(hash)) return false;
  auto cd = std::make_unique<CryptData>();
  std::string phrase(password);
  // The stored hash serves as the setting because it begins with its own cost and salt. Hashes
  // made at another cost therefore still verify after kBcryptCost changes.
  std::string setting(hash);
  const char* out = nullptr;
  RunOnCPUPool([&] {
    // The clock starts inside the pool job, so time spent waiting for a pool thread is not
    // counted.
    const auto start = std::chrono::steady_clock::now();
    out = crypt_r(phrase.c_str(), setting.c_str(), &cd->data);
    bcryptDurations().Observe(std::chrono::steady_clock::now() - start);
  });
  if (out == nullptr) return false;
  std::string_view computed(out);
  if (!computed.starts_with("$2")) return false;
  return ConstantTimeEquals(computed, hash);
}

Result<std::string> HashClientSecret(std::string_view secret) {
  if (secret.empty()) return std::string();
  auto hashed = BcryptHash(secret);
  if (!hashed) return Fail(Wrap("hash client secret: ", hashed.error()));
  return std::move(*hashed);
}

}  // namespace latchkey::services

namespace latchkey::services {

// The rules are checked first so that a password breaking them is reported as a bad request; a
// failure in BcryptHash after that is reported as internal.
Result<std::string> HashNewPassword(const std::string& password) {
  if (Error rule = models::CheckPassword(password)) {
    return Fail(models::WithMessage(models::ErrBadRequest, ErrorText(rule)));
  }
  auto hash = BcryptHash(password);
  if (!hash) return Fail(models::Internal(hash.error()));
  return hash;
}

}  // namespace latchkey::services
