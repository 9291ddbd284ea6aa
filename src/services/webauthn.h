// The two WebAuthn ceremonies checked on the relying party's side: a new
// credential (registration) and a signature of an existing one
// (authentication). CBOR is read with libcbor, keys and signatures go
// through OpenSSL (via jose::Key); nothing here keeps state, so the caller
// holds the challenge (single use) and the stored credential.
//
//   ASSIGN_OR_RETURN(webauthn::NewCredential c, webauthn::VerifyRegistration(rp, challenge, clientData, attObj));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace latchkey::services::webauthn {

// COSE algorithm identifiers accepted: ES256, EdDSA (Ed25519), RS256.
inline constexpr int kES256 = -7;
inline constexpr int kEdDSA = -8;
inline constexpr int kRS256 = -257;

// Every refusal of a ceremony is this value with a message that says what
// did not hold (Is() finds it); the message names no secret.
extern const Error ErrCeremony;

struct RelyingParty {
  std::string ID;      // the rp id: a host name, e.g. "id.example.com"
  std::string Origin;  // the front-end's origin, e.g. "https://id.example.com"
};

// Authenticator-data flags.
inline constexpr std::uint8_t kFlagUserPresent = 0x01;
inline constexpr std::uint8_t kFlagUserVerified = 0x04;
inline constexpr std::uint8_t kFlagBackupEligible = 0x08;
inline constexpr std::uint8_t kFlagAttestedData = 0x40;

// The challenge (base64url, as the browser wrote it) of client data of
// the given type ("webauthn.create" or "webauthn.get") from the expected
// origin.
Result<std::string> ClientDataChallenge(const RelyingParty& rp, std::string_view clientDataJSON, std::string_view type);

struct NewCredential {
  std::string CredentialID;  // raw bytes
  std::string PublicJWK;     // the public key as a JWK (JSON text)
  int Algorithm = 0;
  std::uint32_t SignCount = 0;
  std::string AttestationFormat;  // "none" or whatever else the authenticator sent (kept, never trusted)
  bool UserVerified = false;
  bool BackupEligible = false;
};

// A registration: client data of type webauthn.create from the origin (its
// challenge checked by the caller, see ClientDataChallenge), an attestation
// object whose authenticator data names the rp id, shows user presence and
// carries the credential with a key of an accepted algorithm.
Result<NewCredential> VerifyRegistration(const RelyingParty& rp, std::string_view clientDataJSON,
                                         std::string_view attestationObject);

struct Assertion {
  std::uint32_t SignCount = 0;
  bool UserVerified = false;
  bool BackupEligible = false;
};

// An authentication: client data of type webauthn.get from the origin, and
// authenticator data for the rp id with user presence (and user
// verification when requireUV) signed by the stored key.
Result<Assertion> VerifyAssertion(const RelyingParty& rp, std::string_view clientDataJSON,
                                  std::string_view authenticatorData, std::string_view signature,
                                  std::string_view publicJWK, int algorithm, bool requireUV);

}  // namespace latchkey::services::webauthn
