#include "jose/key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <array>
#include <vector>

#include <boost/json/serialize.hpp>

#include "util/base64url.h"

namespace latchkey::jose {

const Error ErrBadKey = NewError("unusable key");

namespace {

constexpr int kMinRSABits = 2048;
constexpr std::size_t kP256Bytes = 32;
constexpr std::size_t kEd25519Bytes = 32;

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using BNPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// ErrBadKey behind what failed and, when OpenSSL said why, its reason.
Error keyError(std::string_view what) {
  std::string prefix(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    prefix += " (";
    prefix += buf.data();
    prefix += ")";
  }
  ERR_clear_error();
  return Wrap(prefix + ": ", ErrBadKey);
}

std::string bytesOf(const unsigned char* data, std::size_t n) { return {reinterpret_cast<const char*>(data), n}; }

// The big-endian bytes of a key parameter, left-padded to width when width
// is not zero, minimal otherwise (as JWK wants RSA integers).
std::optional<std::string> bnParam(EVP_PKEY* pkey, const char* name, std::size_t width) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return std::nullopt;
  BNPtr bn(raw, BN_clear_free);
  const std::size_t n = width != 0 ? width : static_cast<std::size_t>(BN_num_bytes(bn.get()));
  std::vector<unsigned char> out(n);
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(n)) < 0) return std::nullopt;
  return bytesOf(out.data(), n);
}

std::optional<std::string> stringMember(const boost::json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// A base64url member decoded; nullopt when absent, not text or not base64url.
std::optional<std::string> bytesMember(const boost::json::object& o, std::string_view name) {
  auto text = stringMember(o, name);
  if (!text) return std::nullopt;
  return Base64URLDecode(*text);
}

BNPtr toBN(const std::string& bytes) {
  return BNPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr),
               BN_clear_free);
}

// A key made by OpenSSL from parameters: the RSA and EC forms of a JWK.
Result<EVP_PKEY*> fromParams(const char* type, OSSL_PARAM_BLD* bld, bool has_private) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld), OSSL_PARAM_free);
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, has_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Fail(keyError("JWK parameters"));
  }
  // A point that is not on the curve (or an RSA modulus OpenSSL finds
  // unusable) is refused here, not at the first verification.
  PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr), EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    EVP_PKEY_free(pkey);
    return Fail(keyError("JWK public key check"));
  }
  return pkey;
}

Result<EVP_PKEY*> rsaFromJWK(const boost::json::object& jwk) {
  auto n = bytesMember(jwk, "n");
  auto e = bytesMember(jwk, "e");
  if (!n || !e) return Fail(keyError("RSA JWK without n or e"));
  ParamBuildPtr bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::vector<BNPtr> held;  // the builder keeps pointers to the numbers until the params are made
  auto push = [&](const char* key, const std::string& bytes) {
    held.push_back(toBN(bytes));
    return held.back() && OSSL_PARAM_BLD_push_BN(bld.get(), key, held.back().get()) == 1;
  };
  if (!bld || !push(OSSL_PKEY_PARAM_RSA_N, *n) || !push(OSSL_PKEY_PARAM_RSA_E, *e)) {
    return Fail(keyError("RSA JWK"));
  }
  const bool has_private = jwk.contains("d");
  if (has_private) {
    static constexpr std::array<std::pair<const char*, const char*>, 6> kPrivate{{
        {"d", OSSL_PKEY_PARAM_RSA_D},
        {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
        {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
        {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    }};
    for (const auto& [member, param] : kPrivate) {
      auto value = bytesMember(jwk, member);
      if (!value || !push(param, *value)) return Fail(keyError("RSA JWK private members"));
    }
  }
  return fromParams("RSA", bld.get(), has_private);
}

Result<EVP_PKEY*> ecFromJWK(const boost::json::object& jwk) {
  auto x = bytesMember(jwk, "x");
  auto y = bytesMember(jwk, "y");
  if (stringMember(jwk, "crv") != "P-256" || !x || !y || x->size() != kP256Bytes || y->size() != kP256Bytes) {
    return Fail(keyError("EC JWK is not a P-256 point"));
  }
  std::string point = "\x04" + *x + *y;
  ParamBuildPtr bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return Fail(keyError("EC JWK"));
  }
  BNPtr d(nullptr, BN_clear_free);
  const bool has_private = jwk.contains("d");
  if (has_private) {
    auto dBytes = bytesMember(jwk, "d");
    if (!dBytes || dBytes->size() != kP256Bytes) return Fail(keyError("EC JWK private member"));
    d = toBN(*dBytes);
    if (!d || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) {
      return Fail(keyError("EC JWK private member"));
    }
  }
  return fromParams("EC", bld.get(), has_private);
}

Result<EVP_PKEY*> okpFromJWK(const boost::json::object& jwk) {
  auto x = bytesMember(jwk, "x");
  if (stringMember(jwk, "crv") != "Ed25519" || !x || x->size() != kEd25519Bytes) {
    return Fail(keyError("OKP JWK is not an Ed25519 key"));
  }
  const auto* xData = reinterpret_cast<const unsigned char*>(x->data());
  if (!jwk.contains("d")) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, xData, x->size());
    if (pkey == nullptr) return Fail(keyError("Ed25519 public key"));
    return pkey;
  }
  auto d = bytesMember(jwk, "d");
  if (!d || d->size() != kEd25519Bytes) return Fail(keyError("OKP JWK private member"));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(d->data()), d->size());
  if (pkey == nullptr) return Fail(keyError("Ed25519 private key"));
  // The public half follows from the private one; a JWK whose x says
  // otherwise describes no key.
  std::array<unsigned char, kEd25519Bytes> derived{};
  std::size_t len = derived.size();
  if (EVP_PKEY_get_raw_public_key(pkey, derived.data(), &len) != 1 || bytesOf(derived.data(), len) != *x) {
    EVP_PKEY_free(pkey);
    return Fail(keyError("OKP JWK x does not belong to d"));
  }
  return pkey;
}

int refusePassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return -1; }

}  // namespace

std::string_view AlgorithmName(Algorithm a) {
  switch (a) {
    case Algorithm::RS256:
      return "RS256";
    case Algorithm::ES256:
      return "ES256";
    case Algorithm::EdDSA:
      return "EdDSA";
  }
  return "";
}

std::optional<Algorithm> ParseAlgorithm(std::string_view name) {
  for (Algorithm a : {Algorithm::RS256, Algorithm::ES256, Algorithm::EdDSA}) {
    if (AlgorithmName(a) == name) return a;
  }
  return std::nullopt;
}

Result<Key> Key::adopt(EVP_PKEY* pkey, bool has_private) {
  std::shared_ptr<EVP_PKEY> owned(pkey, EVP_PKEY_free);
  if (EVP_PKEY_is_a(pkey, "RSA") == 1) {
    if (EVP_PKEY_get_bits(pkey) < kMinRSABits) return Fail(keyError("RSA key shorter than 2048 bits"));
    return Key(std::move(owned), Algorithm::RS256, has_private);
  }
  if (EVP_PKEY_is_a(pkey, "EC") == 1) {
    std::array<char, 64> group{};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &len) != 1 ||
        std::string_view(group.data(), len) != "prime256v1") {
      return Fail(keyError("EC key not on P-256"));
    }
    return Key(std::move(owned), Algorithm::ES256, has_private);
  }
  if (EVP_PKEY_is_a(pkey, "ED25519") == 1) return Key(std::move(owned), Algorithm::EdDSA, has_private);
  return Fail(keyError("key type"));
}

Result<Key> Key::Generate(Algorithm alg) {
  EVP_PKEY* pkey = nullptr;
  switch (alg) {
    case Algorithm::RS256:
      pkey = EVP_RSA_gen(static_cast<unsigned>(kMinRSABits));
      break;
    case Algorithm::ES256:
      pkey = EVP_EC_gen("P-256");
      break;
    case Algorithm::EdDSA:
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (pkey == nullptr) return Fail(keyError("generate key"));
  return adopt(pkey, true);
}

Result<Key> Key::FromPrivatePEM(std::string_view pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // A PEM under a passphrase is refused, never asked about on a terminal.
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr) : nullptr;
  if (pkey == nullptr) return Fail(keyError("read private key PEM"));
  return adopt(pkey, true);
}

Result<Key> Key::FromJWK(const boost::json::object& jwk) {
  auto kty = stringMember(jwk, "kty");
  Result<EVP_PKEY*> made = kty == "RSA"   ? rsaFromJWK(jwk)
                           : kty == "EC"  ? ecFromJWK(jwk)
                           : kty == "OKP" ? okpFromJWK(jwk)
                                          : Result<EVP_PKEY*>(Fail(keyError("JWK kty")));
  if (!made) return Fail(made.error());
  ASSIGN_OR_RETURN(Key key, adopt(*made, jwk.contains("d")));
  if (auto alg = stringMember(jwk, "alg"); alg && ParseAlgorithm(*alg) != key.Alg()) {
    return Fail(keyError("JWK alg does not fit its key"));
  }
  return key;
}

Result<std::string> Key::PrivatePEM() const {
  if (!has_private_) return Fail(keyError("public key has no private PEM"));
  BIOPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(keyError("write private key PEM"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(n));
  OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return pem;
}

boost::json::object Key::requiredMembers() const {
  boost::json::object o;
  switch (alg_) {
    case Algorithm::RS256:
      o["e"] = Base64URLEncode(bnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_E, 0).value_or(""));
      o["kty"] = "RSA";
      o["n"] = Base64URLEncode(bnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_N, 0).value_or(""));
      break;
    case Algorithm::ES256:
      o["crv"] = "P-256";
      o["kty"] = "EC";
      o["x"] = Base64URLEncode(bnParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X, kP256Bytes).value_or(""));
      o["y"] = Base64URLEncode(bnParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, kP256Bytes).value_or(""));
      break;
    case Algorithm::EdDSA: {
      std::array<unsigned char, kEd25519Bytes> x{};
      std::size_t len = x.size();
      if (EVP_PKEY_get_raw_public_key(pkey_.get(), x.data(), &len) != 1) len = 0;
      o["crv"] = "Ed25519";
      o["kty"] = "OKP";
      o["x"] = Base64URLEncode(bytesOf(x.data(), len));
      break;
    }
  }
  return o;
}

boost::json::object Key::PublicJWK(std::string_view kid) const {
  boost::json::object members = requiredMembers();
  boost::json::object o;
  o["kty"] = members.at("kty");
  o["use"] = "sig";
  o["alg"] = AlgorithmName(alg_);
  o["kid"] = kid;
  for (const auto& m : members) {
    if (m.key() != "kty") o[m.key()] = m.value();
  }
  return o;
}

std::string Key::Thumbprint() const {
  const std::string canonical = boost::json::serialize(requiredMembers());
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(canonical.data(), canonical.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return Base64URLEncode(bytesOf(digest.data(), len));
}

}  // namespace latchkey::jose
