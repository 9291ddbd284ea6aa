#include "jose/jws.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "util/base64url.h"

namespace latchkey::jose {

const Error ErrMalformedJWS = NewError("malformed JWS");
const Error ErrInvalidSignature = NewError("invalid JWS signature");

namespace {

constexpr std::size_t kES256Half = 32;

using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using ECDSASigPtr = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;

// Ed25519 hashes inside the signature; the others sign a SHA-256 digest.
const EVP_MD* digestOf(Algorithm alg) { return alg == Algorithm::EdDSA ? nullptr : EVP_sha256(); }

// ECDSA's DER form (what OpenSSL makes) as JOSE's fixed-width r || s.
Result<std::string> ecdsaDERToRaw(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  if (!sig) return Fail(NewError("ES256: unreadable signature"));
  std::array<unsigned char, 2 * kES256Half> raw{};
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), kES256Half) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + kES256Half, kES256Half) < 0) {
    return Fail(NewError("ES256: signature does not fit"));
  }
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// r || s as DER; nullopt for a signature of another length.
std::optional<std::vector<unsigned char>> ecdsaRawToDER(std::string_view raw) {
  if (raw.size() != 2 * kES256Half) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSASigPtr sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(bytes, kES256Half, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + kES256Half, kES256Half, nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  const int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return std::nullopt;
  std::vector<unsigned char> der(static_cast<std::size_t>(n));
  unsigned char* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != n) return std::nullopt;
  return der;
}

Result<std::string> signBytes(const Key& key, std::string_view input) {
  MDCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digestOf(key.Alg()), nullptr, key.Native()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) != 1) {
    ERR_clear_error();
    return Fail(NewError("sign: cannot start"));
  }
  std::vector<unsigned char> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data, input.size()) != 1) {
    ERR_clear_error();
    return Fail(NewError("sign: failed"));
  }
  sig.resize(len);
  if (key.Alg() == Algorithm::ES256) return ecdsaDERToRaw(sig);
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

bool verifyBytes(const Key& key, std::string_view input, std::string_view signature) {
  std::vector<unsigned char> sig;
  if (key.Alg() == Algorithm::ES256) {
    auto der = ecdsaRawToDER(signature);
    if (!der) return false;
    sig = std::move(*der);
  } else {
    sig.assign(signature.begin(), signature.end());
  }
  MDCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digestOf(key.Alg()), nullptr, key.Native()) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<std::string> SignCompact(const Key& key, std::string_view header_json, std::string_view payload) {
  if (!key.HasPrivate()) return Fail(NewError("sign: public key"));
  std::string input = Base64URLEncode(header_json) + "." + Base64URLEncode(payload);
  ASSIGN_OR_RETURN(std::string sig, signBytes(key, input));
  return input + "." + Base64URLEncode(sig);
}

Result<std::string> SignJWT(const Key& key, std::string_view kid, const boost::json::object& claims,
                            std::string_view typ) {
  boost::json::object header;
  header["alg"] = AlgorithmName(key.Alg());
  header["kid"] = kid;
  header["typ"] = typ;
  return SignCompact(key, boost::json::serialize(header), boost::json::serialize(claims));
}

Result<VerifiedJWS> VerifyCompact(const Key& key, std::string_view jws) {
  const std::size_t first = jws.find('.');
  const std::size_t second = first == std::string_view::npos ? first : jws.find('.', first + 1);
  if (second == std::string_view::npos || jws.find('.', second + 1) != std::string_view::npos) {
    return Fail(ErrMalformedJWS);
  }
  auto header_json = Base64URLDecode(jws.substr(0, first));
  auto payload = Base64URLDecode(jws.substr(first + 1, second - first - 1));
  auto signature = Base64URLDecode(jws.substr(second + 1));
  if (!header_json || !payload || !signature) return Fail(ErrMalformedJWS);
  boost::system::error_code ec;
  boost::json::value header = boost::json::parse(*header_json, ec);
  if (ec || !header.is_object()) return Fail(ErrMalformedJWS);
  const auto* alg = header.as_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string() || alg->as_string() != AlgorithmName(key.Alg()) ||
      header.as_object().contains("crit")) {
    return Fail(ErrInvalidSignature);
  }
  if (!verifyBytes(key, jws.substr(0, second), *signature)) return Fail(ErrInvalidSignature);
  return VerifiedJWS{std::move(header.as_object()), std::move(*payload)};
}

}  // namespace latchkey::jose
