/*
 * Checks what a browser sends back from a WebAuthn registration or sign-in and turns it into plain
 * values for the caller. Both verifiers first run ClientDataChallenge on the client data, then
 * parse the authenticator data and pass it to checkAuthData; after that a registration converts
 * the COSE key into a JWK, while an assertion loads the stored JWK and verifies the signature. The
 * JWK and algorithm that VerifyRegistration returns are what VerifyAssertion needs later. The
 * verifiers drop the challenge they read, so the caller has to obtain it through
 * ClientDataChallenge and compare it itself.
 */
#include "services/webauthn.h"

#include <cbor.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <optional>

#include <boost/json.hpp>

#include "jose/key.h"
#include "util/base64url.h"

namespace latchkey::services::webauthn {

const Error ErrCeremony = NewError("webauthn ceremony refused");

namespace {

// Wrapping keeps ErrCeremony findable under the specific reason. refusal gives the bare Error that
// checkAuthData returns, refuse the Failure that functions returning a Result need.
Error refusal(std::string why) { return Wrap(std::move(why) + ": ", ErrCeremony); }
Failure refuse(std::string why) { return Fail(refusal(std::move(why))); }

std::string sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// One CBOR item, released with its last reference.
struct CborDeleter {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborItem = std::unique_ptr<cbor_item_t, CborDeleter>;

// The item that data begins with and how many bytes it took.
std::optional<std::pair<CborItem, std::size_t>> loadCbor(std::string_view data) {
  cbor_load_result result{};
  cbor_item_t* item = cbor_load(reinterpret_cast<cbor_data>(data.data()), data.size(), &result);
  if (item == nullptr || result.error.code != CBOR_ERR_NONE) {
    if (item != nullptr) cbor_decref(&item);
    return std::nullopt;
  }
  // Bytes left over after the item are no error here; the count lets parseAuthData cut the key out
  // of a longer buffer.
  return std::make_pair(CborItem(item), result.read);
}

std::optional<std::string> textOf(const cbor_item_t* item) {
  // An indefinite-length string is held as a list of chunks with no single buffer behind its
  // handle, so only a definite one can be copied this way. bytesOf keeps the same rule.
  if (!cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

std::optional<std::string> bytesOf(const cbor_item_t* item) {
  if (!cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)), cbor_bytestring_length(item));
}

// An integer item as a signed value (COSE labels and values are small).
std::optional<std::int64_t> intOf(const cbor_item_t* item) {
  const std::uint64_t v = cbor_get_int(item);
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  if (cbor_isa_uint(item)) return static_cast<std::int64_t>(v);
  // CBOR stores a negative number as n for -1 - n, so a stored 6 comes out as -7, the identifier
  // of ES256.
  if (cbor_isa_negint(item)) return -1 - static_cast<std::int64_t>(v);
  return std::nullopt;
}

// The value of a map member whose key is the text name (or, with label, the
// integer label); null when absent.
const cbor_item_t* member(const cbor_item_t* map, std::string_view name, std::optional<std::int64_t> label = {}) {
  // The handle is that of a map, so callers test cbor_isa_map first. With a repeated key the first
  // pair wins, and the returned pointer is borrowed: it lives as long as the map does.
  const std::size_t n = cbor_map_size(map);
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < n; ++i) {
    if (label) {
      if ((cbor_isa_uint(pairs[i].key) || cbor_isa_negint(pairs[i].key)) && intOf(pairs[i].key) == label) {
        return pairs[i].value;
      }
    } else if (textOf(pairs[i].key) == name) {
      return pairs[i].value;
    }
  }
  return nullptr;
}

std::optional<std::string> bytesLabel(const cbor_item_t* map, std::int64_t label) {
  const cbor_item_t* v = member(map, "", label);
  return v ? bytesOf(v) : std::nullopt;
}

std::optional<std::int64_t> intLabel(const cbor_item_t* map, std::int64_t label) {
  const cbor_item_t* v = member(map, "", label);
  return v ? intOf(v) : std::nullopt;
}

// A COSE_Key as a public JWK and its algorithm: EC2 on P-256 with ES256, OKP
// Ed25519 with EdDSA, RSA with RS256.
Result<std::pair<boost::json::object, int>> coseToJWK(std::string_view cose) {
  auto loaded = loadCbor(cose);
  if (!loaded || !cbor_isa_map(loaded->first.get())) return refuse("the credential's public key is no COSE key");
  const cbor_item_t* key = loaded->first.get();
  auto kty = intLabel(key, 1);
  auto alg = intLabel(key, 3);
  if (!kty || !alg) return refuse("the COSE key lacks kty or alg");
  boost::json::object jwk;
  // Algorithm and key type have to agree; ES256 with an RSA key type, for instance, falls through
  // to the last refusal.
  if (*alg == kES256 && *kty == 2) {
    auto crv = intLabel(key, -1);
    auto x = bytesLabel(key, -2);
    auto y = bytesLabel(key, -3);
    // An absent curve also compares unequal to 1, so one test covers a missing and a foreign
    // curve.
    if (crv != 1 || !x || !y) return refuse("the ES256 key is not on P-256");
    jwk = {{"kty", "EC"}, {"crv", "P-256"}, {"x", Base64URLEncode(*x)}, {"y", Base64URLEncode(*y)}};
  } else if (*alg == kEdDSA && *kty == 1) {
    auto crv = intLabel(key, -1);
    auto x = bytesLabel(key, -2);
    if (crv != 6 || !x) return refuse("the EdDSA key is not Ed25519");
    jwk = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", Base64URLEncode(*x)}};
  } else if (*alg == kRS256 && *kty == 3) {
    auto n = bytesLabel(key, -1);
    auto e = bytesLabel(key, -2);
    if (!n || !e) return refuse("the RS256 key lacks n or e");
    jwk = {{"kty", "RSA"}, {"n", Base64URLEncode(*n)}, {"e", Base64URLEncode(*e)}};
  } else {
    return refuse("unsupported algorithm " + std::to_string(*alg));
  }
  // What OpenSSL cannot read as a key of its kind is refused now, not at
  // the first sign-in.
  if (!jose::Key::FromJWK(jwk)) return refuse("the credential's public key does not load");
  return std::make_pair(std::move(jwk), static_cast<int>(*alg));
}

struct ParsedAuthData {
  std::string RPIDHash;
  std::uint8_t Flags = 0;
  std::uint32_t SignCount = 0;
  std::string CredentialID;  // with attested credential data only
  std::string PublicKey;     // COSE, with attested credential data only
};

Result<ParsedAuthData> parseAuthData(std::string_view data) {
  // The rp id hash takes 32 bytes, the flags one and the counter four: 37 in all.
  constexpr std::size_t kFixed = 32 + 1 + 4;
  if (data.size() < kFixed) return refuse("authenticator data too short");
  ParsedAuthData out;
  out.RPIDHash = data.substr(0, 32);
  out.Flags = static_cast<std::uint8_t>(data[32]);
  // The counter is big-endian, so the bytes 00 00 01 05 give 256 + 5 = 261. The cast to unsigned
  // char keeps a byte of 0x80 or more from being sign-extended into the higher bits.
  for (std::size_t i = 33; i < kFixed; ++i) out.SignCount = (out.SignCount << 8) | static_cast<unsigned char>(data[i]);
  if ((out.Flags & kFlagAttestedData) == 0) return out;
  std::string_view rest = data.substr(kFixed);
  constexpr std::size_t kAAGUID = 16;
  if (rest.size() < kAAGUID + 2) return refuse("attested credential data too short");
  // The length follows the 16 bytes of the AAGUID, high byte first: 0x01 0x02 means 258.
  const std::size_t idLength = (static_cast<std::size_t>(static_cast<unsigned char>(rest[kAAGUID])) << 8) |
                               static_cast<unsigned char>(rest[kAAGUID + 1]);
  rest.remove_prefix(kAAGUID + 2);
  // The length is held against what is left before substr and remove_prefix use it, since removing
  // more than a view holds is undefined. Refusing zero keeps an empty CredentialID meaning that no
  // credential data came.
  if (idLength == 0 || idLength > 1023 || rest.size() < idLength) return refuse("bad credential id length");
  out.CredentialID = rest.substr(0, idLength);
  rest.remove_prefix(idLength);
  auto key = loadCbor(rest);
  if (!key) return refuse("the credential's public key is no CBOR");
  // Extension data may follow the key, so only the bytes the CBOR item took are kept.
  out.PublicKey = rest.substr(0, key->second);
  return out;
}

// The checks both ceremonies make of the authenticator data.
Error checkAuthData(const RelyingParty& rp, const ParsedAuthData& auth, bool requireUV) {
  if (auth.RPIDHash != sha256(rp.ID)) return refusal("the rp id hash is another site's");
  if ((auth.Flags & kFlagUserPresent) == 0) return refusal("no user presence");
  if (requireUV && (auth.Flags & kFlagUserVerified) == 0) {
    return refusal("the user was not verified");
  }
  return Ok();
}

bool verifySignature(const jose::Key& key, int alg, std::string_view data, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return false;
  // Ed25519 does its own hashing, so OpenSSL wants a null digest and the one-shot
  // EVP_DigestVerify; ES256 and RS256 use SHA-256. WebAuthn sends ES256 signatures in DER form,
  // which EVP takes as they are. A mismatch gives 0 and other errors may be negative, hence the
  // comparison with 1.
  const EVP_MD* md = alg == kEdDSA ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.Native()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace

Result<std::string> ClientDataChallenge(const RelyingParty& rp, std::string_view clientDataJSON,
                                        std::string_view type) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(clientDataJSON, ec);
  if (ec || !v.is_object()) return refuse("client data is no JSON object");
  const auto& o = v.as_object();
  // A member that is absent or no string gives nullopt, which equals no expected value, so the
  // type and origin comparisons refuse it too.
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const auto* m = o.if_contains(name);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return std::string(m->as_string());
  };
  if (text("type") != type) return refuse("client data of another ceremony");
  if (text("origin") != rp.Origin) return refuse("client data from another origin");
  if (const auto* cross = o.if_contains("crossOrigin"); cross != nullptr && cross->is_bool() && cross->as_bool()) {
    return refuse("client data from a cross-origin frame");
  }
  auto challenge = text("challenge");
  if (!challenge || challenge->empty()) return refuse("client data without a challenge");
  return std::move(*challenge);
}

Result<NewCredential> VerifyRegistration(const RelyingParty& rp, std::string_view clientDataJSON,
                                         std::string_view attestationObject) {
  TRY_ERR(ErrorOf(ClientDataChallenge(rp, clientDataJSON, "webauthn.create")));
  auto loaded = loadCbor(attestationObject);
  if (!loaded || !cbor_isa_map(loaded->first.get())) return refuse("the attestation object is no CBOR map");
  const cbor_item_t* att = loaded->first.get();
  const cbor_item_t* fmtItem = member(att, "fmt");
  const cbor_item_t* authItem = member(att, "authData");
  std::optional<std::string> fmt = fmtItem ? textOf(fmtItem) : std::nullopt;
  std::optional<std::string> authData = authItem ? bytesOf(authItem) : std::nullopt;
  if (!fmt || !authData) return refuse("the attestation object lacks fmt or authData");
  ASSIGN_OR_RETURN(ParsedAuthData auth, parseAuthData(*authData));
  // User verification is not demanded at registration; the outcome is recorded in UserVerified for
  // the caller to judge.
  TRY_ERR(checkAuthData(rp, auth, false));
  // parseAuthData accepts data without the attested flag, as sign-ins need, so a registration that
  // carries no credential has to be refused here, before its key is parsed.
  if (auth.CredentialID.empty()) return refuse("no attested credential data");
  ASSIGN_OR_RETURN(auto jwk, coseToJWK(auth.PublicKey));
  NewCredential c;
  c.CredentialID = std::move(auth.CredentialID);
  c.PublicJWK = boost::json::serialize(jwk.first);
  c.Algorithm = jwk.second;
  c.SignCount = auth.SignCount;
  c.AttestationFormat = std::move(*fmt);
  c.UserVerified = (auth.Flags & kFlagUserVerified) != 0;
  c.BackupEligible = (auth.Flags & kFlagBackupEligible) != 0;
  return c;
}

Result<Assertion> VerifyAssertion(const RelyingParty& rp, std::string_view clientDataJSON,
                                  std::string_view authenticatorData, std::string_view signature,
                                  std::string_view publicJWK, int algorithm, bool requireUV) {
  TRY_ERR(ErrorOf(ClientDataChallenge(rp, clientDataJSON, "webauthn.get")));
  ASSIGN_OR_RETURN(ParsedAuthData auth, parseAuthData(authenticatorData));
  TRY_ERR(checkAuthData(rp, auth, requireUV));
  boost::system::error_code ec;
  boost::json::value jwk = boost::json::parse(publicJWK, ec);
  if (ec || !jwk.is_object()) return refuse("the stored key does not read");
  auto key = jose::Key::FromJWK(jwk.as_object());
  if (!key) return refuse("the stored key does not load");
  // The authenticator signs its data followed by the SHA-256 of the client data. Both must be the
  // exact bytes received: hashing JSON that was parsed and written again could give another
  // digest.
  std::string signedData(authenticatorData);
  signedData += sha256(clientDataJSON);
  if (!verifySignature(*key, algorithm, signedData, signature)) return refuse("the signature does not verify");
  // The stored counter is no parameter, so comparing SignCount with it is left to the caller.
  return Assertion{auth.SignCount, (auth.Flags & kFlagUserVerified) != 0, (auth.Flags & kFlagBackupEligible) != 0};
}

}  // namespace latchkey::services::webauthn
