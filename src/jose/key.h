// An asymmetric signing key of one of the three JOSE algorithms the service
// signs with, over an OpenSSL key object. A Key is immutable and cheap to
// copy (copies share the key), and safe to sign with from several threads.
//
//   ASSIGN_OR_RETURN(jose::Key key, jose::Key::Generate(jose::Algorithm::RS256));
//   boost::json::object jwk = key.PublicJWK(key.Thumbprint());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "util/error.h"

typedef struct evp_pkey_st EVP_PKEY;  // NOLINT(modernize-use-using): OpenSSL's own declaration

namespace latchkey::jose {

// RS256: RSASSA-PKCS1-v1_5 with SHA-256 (2048-bit keys or larger); ES256:
// ECDSA on P-256 with SHA-256; EdDSA: Ed25519.
enum class Algorithm { RS256, ES256, EdDSA };

// The "alg" text of a, and back; nullopt for any other text ("none" too).
std::string_view AlgorithmName(Algorithm a);
std::optional<Algorithm> ParseAlgorithm(std::string_view name);

// Any key that cannot be read, made or used: a malformed PEM or JWK, a curve
// or size the algorithm does not take, a failing OpenSSL call.
extern const Error ErrBadKey;

class Key {
 public:
  // A fresh key pair from OpenSSL's random source (RSA keys have 2048 bits).
  static Result<Key> Generate(Algorithm alg);
  // A PKCS#8 private key in PEM form, as PrivatePEM() writes it.
  static Result<Key> FromPrivatePEM(std::string_view pem);
  // A public JWK, or a private one when it carries the private members
  // ("d", and for RSA the CRT members as well).
  static Result<Key> FromJWK(const boost::json::object& jwk);

  Algorithm Alg() const { return alg_; }
  bool HasPrivate() const { return has_private_; }
  // The private key as PKCS#8 PEM; fails for a public key.
  Result<std::string> PrivatePEM() const;
  // The public JWK with "kty", "use":"sig", "alg" and "kid" first, then the
  // key's own members.
  boost::json::object PublicJWK(std::string_view kid) const;
  // The RFC 7638 thumbprint: base64url of SHA-256 over the key's required
  // members in their canonical JSON form.
  std::string Thumbprint() const;

  EVP_PKEY* Native() const { return pkey_.get(); }

 private:
  Key(std::shared_ptr<EVP_PKEY> pkey, Algorithm alg, bool has_private)
      : pkey_(std::move(pkey)), alg_(alg), has_private_(has_private) {}
  static Result<Key> adopt(EVP_PKEY* pkey, bool has_private);
  // The members that define the public key, in the thumbprint's order.
  boost::json::object requiredMembers() const;

  std::shared_ptr<EVP_PKEY> pkey_;
  Algorithm alg_;
  bool has_private_;
};

}  // namespace latchkey::jose
