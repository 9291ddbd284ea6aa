#include "support/authenticator.h"

#include <cbor.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <boost/json.hpp>

#include "util/base64url.h"

namespace latchkey::testing {
namespace {

std::string bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return "";
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string padded(std::string bytes, std::size_t n) {
  while (bytes.size() < n) bytes.insert(bytes.begin(), '\0');
  return bytes;
}

cbor_item_t* coseInt(long long v) {
  if (v >= 0) return cbor_build_uint16(static_cast<std::uint16_t>(v));
  return cbor_build_negint16(static_cast<std::uint16_t>(-1 - v));
}

cbor_item_t* bytes(const std::string& b) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(b.data()), b.size());
}

void put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  EXPECT_TRUE(cbor_map_add(map, {cbor_move(key), cbor_move(value)}));
}

std::string serialize(cbor_item_t* item) {
  unsigned char* buffer = nullptr;
  std::size_t size = 0;
  const std::size_t length = cbor_serialize_alloc(item, &buffer, &size);
  std::string out(reinterpret_cast<const char*>(buffer), length);
  free(buffer);
  cbor_decref(&item);
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return {reinterpret_cast<const char*>(digest), sizeof digest};
}

}  // namespace

SoftAuthenticator::SoftAuthenticator(int cose_alg) : claimed_alg(cose_alg), alg_(cose_alg) {
  EVP_PKEY* key = nullptr;
  if (cose_alg == services::webauthn::kES256) key = EVP_EC_gen("P-256");
  if (cose_alg == services::webauthn::kEdDSA) key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (cose_alg == services::webauthn::kRS256) key = EVP_RSA_gen(2048);
  EXPECT_NE(key, nullptr) << "no key for algorithm " << cose_alg;
  key_.reset(key, EVP_PKEY_free);
  credential_id_.resize(32);
  RAND_bytes(reinterpret_cast<unsigned char*>(credential_id_.data()), 32);
}

std::string SoftAuthenticator::coseKey() const {
  cbor_item_t* map = cbor_new_definite_map(5);
  EVP_PKEY* key = key_.get();
  if (alg_ == services::webauthn::kES256) {
    put(map, coseInt(1), coseInt(2));
    put(map, coseInt(3), coseInt(claimed_alg));
    put(map, coseInt(-1), coseInt(1));
    put(map, coseInt(-2), bytes(padded(bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X), 32)));
    put(map, coseInt(-3), bytes(padded(bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y), 32)));
  } else if (alg_ == services::webauthn::kEdDSA) {
    std::string x(32, '\0');
    std::size_t len = x.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(x.data()), &len);
    put(map, coseInt(1), coseInt(1));
    put(map, coseInt(3), coseInt(claimed_alg));
    put(map, coseInt(-1), coseInt(6));
    put(map, coseInt(-2), bytes(x));
  } else {
    put(map, coseInt(1), coseInt(3));
    put(map, coseInt(3), coseInt(claimed_alg));
    put(map, coseInt(-1), bytes(bnParam(key, OSSL_PKEY_PARAM_RSA_N)));
    put(map, coseInt(-2), bytes(bnParam(key, OSSL_PKEY_PARAM_RSA_E)));
  }
  return serialize(map);
}

std::string SoftAuthenticator::authData(const Ceremony& c, bool attested) const {
  std::string out = sha256(c.rp_id);
  out.push_back(static_cast<char>(c.flags | (attested ? services::webauthn::kFlagAttestedData : 0)));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((counter >> shift) & 0xff));
  if (attested) {
    out += std::string(16, '\0');  // AAGUID
    out.push_back(static_cast<char>(credential_id_.size() >> 8));
    out.push_back(static_cast<char>(credential_id_.size() & 0xff));
    out += credential_id_;
    out += coseKey();
  }
  return out;
}

std::string SoftAuthenticator::clientData(const Ceremony& c, const char* type) const {
  boost::json::object o{{"type", c.type.empty() ? type : c.type}, {"challenge", c.challenge}, {"origin", c.origin}};
  if (c.cross_origin) o["crossOrigin"] = true;
  return boost::json::serialize(o);
}

services::PasskeyAttestation SoftAuthenticator::Register(const Ceremony& c) const {
  cbor_item_t* att = cbor_new_definite_map(3);
  put(att, cbor_build_string("fmt"), cbor_build_string(c.fmt.c_str()));
  put(att, cbor_build_string("attStmt"), cbor_new_definite_map(0));
  put(att, cbor_build_string("authData"), bytes(authData(c, true)));
  return {clientData(c, "webauthn.create"), serialize(att)};
}

services::PasskeyAssertion SoftAuthenticator::Assert(const Ceremony& c, bool tamper_signature) {
  if (!keep_zero) ++counter;
  services::PasskeyAssertion a;
  a.CredentialID = credential_id_;
  a.ClientDataJSON = clientData(c, "webauthn.get");
  a.AuthenticatorData = authData(c, false);
  a.UserHandle = c.user_handle;
  const std::string signedData = a.AuthenticatorData + sha256(a.ClientDataJSON);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const EVP_MD* md = alg_ == services::webauthn::kEdDSA ? nullptr : EVP_sha256();
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get()), 1);
  std::size_t len = 0;
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signedData.data()),
                 signedData.size());
  a.Signature.resize(len);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(a.Signature.data()), &len,
                           reinterpret_cast<const unsigned char*>(signedData.data()), signedData.size()),
            1);
  a.Signature.resize(len);
  if (tamper_signature) a.Signature[a.Signature.size() / 2] ^= 0x01;
  return a;
}

}  // namespace latchkey::testing
