// A software WebAuthn authenticator for tests: an OpenSSL key of one of the
// accepted algorithms, and the bytes a browser would hand over for a
// registration or a sign-in, assembled by hand so that each field can be
// made wrong on purpose.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "services/second_factors.h"

typedef struct evp_pkey_st EVP_PKEY;  // NOLINT(modernize-use-using)

namespace latchkey::testing {

struct Ceremony {
  std::string challenge;  // base64url, as the options gave it
  std::string origin;
  std::string rp_id;
  std::string type;  // empty: the ceremony's own
  std::uint8_t flags = services::webauthn::kFlagUserPresent | services::webauthn::kFlagUserVerified;
  std::string fmt = "none";
  bool cross_origin = false;
  std::string user_handle;  // for an assertion; empty sends none
};

class SoftAuthenticator {
 public:
  // cose_alg: -7 (ES256), -8 (EdDSA) or -257 (RS256).
  explicit SoftAuthenticator(int cose_alg);
  // The same key and credential id, with its own counter: a clone.
  SoftAuthenticator Clone() const { return *this; }

  const std::string& CredentialID() const { return credential_id_; }
  std::uint32_t counter = 0;
  // The algorithm written into the COSE key (to claim another one).
  int claimed_alg;

  services::PasskeyAttestation Register(const Ceremony& c) const;
  // Counts up first (unless the counter is zero and stays so: keep_zero).
  services::PasskeyAssertion Assert(const Ceremony& c, bool tamper_signature = false);
  bool keep_zero = false;

 private:
  std::string coseKey() const;
  std::string authData(const Ceremony& c, bool attested) const;
  std::string clientData(const Ceremony& c, const char* type) const;

  int alg_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string credential_id_;
};

}  // namespace latchkey::testing
