#include "util/secret_box.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "util/base64url.h"

namespace latchkey {

const Error ErrSealBroken = NewError("sealed secret does not open");

namespace {

constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kOverhead = 1 + kNonceBytes + kTagBytes;

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const auto* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> decodeStandardBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const bool alnum = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    const bool padding = ch == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alnum && ch != '+' && ch != '/' && !padding) return std::nullopt;
  }
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), bytes(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

}  // namespace

Result<SecretBox> SecretBox::FromBase64(std::string_view text) {
  auto key = decodeStandardBase64(text);
  if (!key || key->size() != kKeyBytes) {
    return Fail(NewError("must be 32 bytes in standard base64 (openssl rand -base64 32)"));
  }
  std::array<unsigned char, kKeyBytes> raw{};
  std::copy(key->begin(), key->end(), raw.begin());
  OPENSSL_cleanse(key->data(), key->size());
  return SecretBox(raw);
}

Result<std::string> SecretBox::Seal(std::string_view plaintext, std::string_view associated) const {
  std::string out(kOverhead + plaintext.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kVersion;
  unsigned char* nonce = o + 1;
  unsigned char* body = nonce + kNonceBytes;
  unsigned char* tag = body + plaintext.size();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int final_len = 0;
  const bool ok =
      ctx && RAND_bytes(nonce, static_cast<int>(kNonceBytes)) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(associated), static_cast<int>(associated.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, bytes(plaintext), static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &final_len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  ERR_clear_error();
  if (!ok) return Fail(NewError("seal: encryption failed"));
  return Base64URLEncode(out);
}

Result<std::string> SecretBox::Open(std::string_view sealed, std::string_view associated) const {
  auto raw = Base64URLDecode(sealed);
  if (!raw || raw->size() < kOverhead || static_cast<unsigned char>((*raw)[0]) != kVersion) return Fail(ErrSealBroken);
  const std::size_t body_len = raw->size() - kOverhead;
  const unsigned char* nonce = bytes(*raw) + 1;
  const unsigned char* body = nonce + kNonceBytes;
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(body + body_len, body + body_len + kTagBytes, tag.begin());
  std::string plain(body_len, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int final_len = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(associated), static_cast<int>(associated.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), p, &len, body, static_cast<int>(body_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), p + len, &final_len) == 1;
  ERR_clear_error();
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(ErrSealBroken);
  }
  return plain;
}

}  // namespace latchkey
