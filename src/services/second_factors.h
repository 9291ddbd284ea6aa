// An account's second factors: an authenticator app (time-based codes),
// single-use recovery codes and passkeys (WebAuthn), with their enrolment
// and the checks that sign-in makes. The app's secret is sealed under the
// key-encryption key, recovery codes are kept as digests, and each passkey
// ceremony spends a random challenge that lives five minutes in Redis.
// Failures are the models::Err* values, with a message that says what to
// mend, or models::Internal when a store failed.
//
//   ASSIGN_OR_RETURN(auto enrolment, factors.StartTOTP(user));   // shown once
//   ASSIGN_OR_RETURN(auto codes, factors.ConfirmTOTP(user.ID, "123456"));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "db/redis.h"
#include "models/records.h"
#include "repositories/second_factor_repository.h"
#include "services/outbox.h"
#include "services/webauthn.h"
#include "util/error.h"
#include "util/secret_box.h"
#include "util/time.h"

namespace latchkey::services {

inline constexpr int kRecoveryCodeCount = 10;
inline constexpr std::chrono::seconds kPasskeyChallengeTTL{300};

// Who must have a second factor before signing in (REQUIRE_SECOND_FACTOR).
enum class FactorPolicy { kOff, kAdmins, kAll };

struct SecondFactorOptions {
  // Seals the authenticator apps' secrets (KEY_ENCRYPTION_KEY); without it
  // no app can be enrolled or checked.
  std::optional<SecretBox> box;
  // The relying party of passkeys: WEBAUTHN_RP_ID and the front-end's origin.
  webauthn::RelyingParty rp;
  // The name authenticator apps show beside the account.
  std::string issuer = "Latchkey";
  std::function<Time()> clock = Now;
  FactorPolicy policy = FactorPolicy::kOff;
  // Where notices to the account go (null without mail settings).
  std::shared_ptr<Outbox> mail;
};

// A passkey ceremony's options for navigator.credentials, in their JSON form
// (binary members base64url).
using PasskeyOptions = boost::json::object;

// The parts of a browser's PublicKeyCredential, base64url-decoded.
struct PasskeyAttestation {
  std::string ClientDataJSON;
  std::string AttestationObject;
};
struct PasskeyAssertion {
  std::string CredentialID;
  std::string ClientDataJSON;
  std::string AuthenticatorData;
  std::string Signature;
  std::string UserHandle;  // empty when the authenticator sent none
};

// Why a passkey signs in: after the password (any passkey of the account),
// or alone (a discoverable passkey that verified the user).
enum class PasskeyUse { kSecondFactor, kPasswordless };

// A passkey that signed: whose it is and how it proved the user (RFC 8176
// amr values: hwk for a device-bound key, swk for one that may be synced,
// user when the authenticator verified the user).
struct PasskeySignIn {
  UUID UserID{};
  std::vector<std::string> Amr;
};

class SecondFactors {
 public:
  SecondFactors(std::shared_ptr<repositories::SecondFactorRepo> repo, std::shared_ptr<db::RedisClient> redis,
                SecondFactorOptions options);

  const webauthn::RelyingParty& RelyingParty() const { return options_.rp; }
  // Whether the policy asks this account for a second factor.
  bool Required(const models::User& user) const {
    return options_.policy == FactorPolicy::kAll || (options_.policy == FactorPolicy::kAdmins && user.IsAdmin);
  }

  Result<repositories::FactorSummary> Summary(const UUID& user);

  // --- authenticator app ---
  struct TOTPEnrolment {
    std::string Secret;  // base32, for typing in
    std::string URI;     // otpauth://totp/…
    std::string QRCode;  // an SVG image of the URI as a data: address
  };
  // A fresh secret waiting for its first code (it replaces one still
  // waiting). ErrAlreadyExists while an app is enrolled; ErrBadRequest when
  // the service has no key-encryption key.
  Result<TOTPEnrolment> StartTOTP(const models::User& user);
  // Confirms the waiting secret with a current code. The account's first
  // factor comes with its recovery codes (shown this once); otherwise the
  // list is empty. ErrNotFound when nothing waits, ErrBadRequest for a wrong
  // code.
  Result<std::vector<std::string>> ConfirmTOTP(const UUID& user, const std::string& code);
  // ErrNotFound when no app is enrolled.
  [[nodiscard]] Error RemoveTOTP(const UUID& user);
  // Whether code is a current code of the account's app that was not used
  // before; spends it.
  Result<bool> CheckTOTP(const UUID& user, const std::string& code);

  // --- recovery codes ---
  // Ten fresh codes in place of the old set; ErrBadRequest for an account
  // without a factor.
  Result<std::vector<std::string>> RegenerateRecoveryCodes(const UUID& user);
  // Spends an unused code (case, blanks and dashes do not matter): the
  // codes left, or nullopt when it is no unused code of the account.
  Result<std::optional<int>> UseRecoveryCode(const UUID& user, const std::string& code);

  // --- passkeys ---
  // Options for registering a passkey of user (its passkeys excluded).
  Result<PasskeyOptions> PasskeyRegistrationOptions(const models::User& user);
  struct RegisteredPasskey {
    repositories::PasskeyRow Passkey;
    std::vector<std::string> RecoveryCodes;  // the account's first factor only
  };
  // Checks the ceremony against a challenge of PasskeyRegistrationOptions
  // for this user and stores the passkey; ErrBadRequest with the reason
  // when anything does not hold (nothing is stored then), ErrAlreadyExists
  // for a credential registered before.
  Result<RegisteredPasskey> RegisterPasskey(const UUID& user, const std::string& name,
                                            const PasskeyAttestation& attestation);
  Result<std::vector<repositories::PasskeyRow>> ListPasskeys(const UUID& user);
  // ErrNotFound for a passkey that is not the user's.
  [[nodiscard]] Error RemovePasskey(const UUID& user, const UUID& id);

  // Options for signing in with a passkey; binding ties the challenge to
  // one sign-in (the caller's digest of it). For kSecondFactor the user's
  // passkeys are listed; for kPasswordless none is (the authenticator
  // offers its discoverable ones).
  Result<PasskeyOptions> PasskeySignInOptions(PasskeyUse use, const std::string& binding,
                                              const std::optional<UUID>& user);
  // Checks an assertion against a challenge of PasskeySignInOptions with the
  // same use, binding and user: ErrBadRequest with the reason when it fails
  // (a counter that went back is refused and logged).
  Result<PasskeySignIn> VerifyPasskeySignIn(PasskeyUse use, const std::string& binding, const std::optional<UUID>& user,
                                            const PasskeyAssertion& assertion);

  // Removes every factor of the account (an operator's reset after an
  // identity check done elsewhere), with an audit line naming actor and, when
  // the service sends mail, a mail to the account in the same transaction.
  struct Reset {
    bool Removed = false;  // the account had a factor
    bool Mailed = false;
  };
  Result<Reset> ResetAll(std::string_view actor, const models::User& user);

 private:
  Result<std::vector<std::string>> newRecoveryCodes(const UUID& user);
  // Recovery codes for a user whose first factor this is; none otherwise.
  Result<std::vector<std::string>> codesForFirstFactor(const UUID& user, const repositories::FactorSummary& before);
  Result<std::string> newChallenge(const std::string& purpose, const std::string& binding);
  // Spends the challenge of client data: the binding it was made for, or
  // ErrBadRequest when it is unknown, spent, expired or for another purpose.
  Result<std::string> spendChallenge(const std::string& challenge, const std::string& purpose);

  std::shared_ptr<repositories::SecondFactorRepo> repo_;
  std::shared_ptr<db::RedisClient> redis_;
  SecondFactorOptions options_;
};

// "webauthn_challenge:" + sha256Hex(challenge).
std::string PasskeyChallengeKey(const std::string& challenge);

}  // namespace latchkey::services
