// The PostgreSQL store of second factors: an account's authenticator-app
// secret (sealed, never in the clear), its recovery codes (digests only) and
// its passkeys. Every spend (a code's step, a recovery code, a passkey's
// counter) is one conditional UPDATE, so of two concurrent uses one wins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pg.h"
#include "repositories/outbox_repository.h"
#include "util/error.h"
#include "util/time.h"
#include "util/uuid.h"

namespace latchkey::repositories {

struct TOTPFactorRow {
  UUID UserID{};
  std::string SealedSecret;
  std::optional<Time> ConfirmedAt;  // none while the enrolment waits for its first code
  std::int64_t LastStep = 0;
  Time CreatedAt{};
};

struct PasskeyRow {
  UUID ID{};
  UUID UserID{};
  std::string CredentialID;  // base64url
  std::string PublicKey;     // the public JWK
  int Algorithm = 0;         // COSE
  std::int64_t SignCount = 0;
  std::string Name;
  std::string AttestationFormat;
  bool BackupEligible = false;
  Time CreatedAt{};
  std::optional<Time> LastUsedAt;
};

// What an account holds, in one read.
struct FactorSummary {
  bool TOTP = false;  // a confirmed authenticator app
  int Passkeys = 0;
  int RecoveryCodesLeft = 0;
  bool Any() const { return TOTP || Passkeys > 0; }
};

class SecondFactorRepo {
 public:
  virtual ~SecondFactorRepo() = default;

  // A new unconfirmed secret, replacing an unconfirmed one; false while a
  // confirmed one stands.
  virtual Result<bool> StartTOTP(const UUID& user, const std::string& sealed, Time now) = 0;
  // ErrNotFound when the account has none, confirmed or not.
  virtual Result<TOTPFactorRow> GetTOTP(const UUID& user) = 0;
  // Confirms the waiting secret with the step of its first code; false when
  // there is none waiting.
  virtual Result<bool> ConfirmTOTP(const UUID& user, std::int64_t step, Time now) = 0;
  // Spends the step of a code; false when it is not newer than the last one
  // spent (a replay) or the secret is not confirmed.
  virtual Result<bool> UseTOTPStep(const UUID& user, std::int64_t step) = 0;
  virtual Result<bool> DeleteTOTP(const UUID& user) = 0;

  // Replaces the account's recovery codes with these digests.
  [[nodiscard]] virtual Error ReplaceRecoveryCodes(const UUID& user, const std::vector<std::string>& hashes,
                                                   Time now) = 0;
  // Spends one unused code; false when there is no such unused code.
  virtual Result<bool> UseRecoveryCode(const UUID& user, const std::string& hash, Time now) = 0;
  [[nodiscard]] virtual Error DeleteRecoveryCodes(const UUID& user) = 0;

  // IsAlreadyExists for a credential id that is registered already.
  [[nodiscard]] virtual Error CreatePasskey(const PasskeyRow& row) = 0;
  virtual Result<std::vector<PasskeyRow>> ListPasskeys(const UUID& user) = 0;
  // ErrNotFound for an unknown credential.
  virtual Result<PasskeyRow> GetPasskeyByCredentialID(const std::string& credentialID) = 0;
  // Records a use with the authenticator's new counter: false when the
  // counter did not grow (both at zero counts as grown: such authenticators
  // keep no counter).
  virtual Result<bool> UsePasskey(const UUID& id, std::int64_t signCount, Time now) = 0;
  virtual Result<bool> RenamePasskey(const UUID& user, const UUID& id, const std::string& name) = 0;
  virtual Result<bool> DeletePasskey(const UUID& user, const UUID& id) = 0;

  virtual Result<FactorSummary> GetFactorSummary(const UUID& user) = 0;
  // Removes every factor and recovery code of the account, in one
  // transaction with notice (a message to the account) when one is given;
  // whether there was anything.
  virtual Result<bool> DeleteAllFactors(const UUID& user, const std::optional<OutboxMessage>& notice = {}) = 0;
};

class SecondFactorRepository final : public SecondFactorRepo {
 public:
  explicit SecondFactorRepository(std::shared_ptr<db::PgPool> pool) : pool_(std::move(pool)) {}

  Result<bool> StartTOTP(const UUID& user, const std::string& sealed, Time now) override;
  Result<TOTPFactorRow> GetTOTP(const UUID& user) override;
  Result<bool> ConfirmTOTP(const UUID& user, std::int64_t step, Time now) override;
  Result<bool> UseTOTPStep(const UUID& user, std::int64_t step) override;
  Result<bool> DeleteTOTP(const UUID& user) override;
  [[nodiscard]] Error ReplaceRecoveryCodes(const UUID& user, const std::vector<std::string>& hashes, Time now) override;
  Result<bool> UseRecoveryCode(const UUID& user, const std::string& hash, Time now) override;
  [[nodiscard]] Error DeleteRecoveryCodes(const UUID& user) override;
  [[nodiscard]] Error CreatePasskey(const PasskeyRow& row) override;
  Result<std::vector<PasskeyRow>> ListPasskeys(const UUID& user) override;
  Result<PasskeyRow> GetPasskeyByCredentialID(const std::string& credentialID) override;
  Result<bool> UsePasskey(const UUID& id, std::int64_t signCount, Time now) override;
  Result<bool> RenamePasskey(const UUID& user, const UUID& id, const std::string& name) override;
  Result<bool> DeletePasskey(const UUID& user, const UUID& id) override;
  Result<FactorSummary> GetFactorSummary(const UUID& user) override;
  Result<bool> DeleteAllFactors(const UUID& user, const std::optional<OutboxMessage>& notice = {}) override;

 private:
  std::shared_ptr<db::PgPool> pool_;
};

}  // namespace latchkey::repositories
