#include "repositories/second_factor_repository.h"

#include <charconv>
#include <string>
#include <string_view>

namespace latchkey::repositories {
namespace {

using db::Param;
using db::Statement;

constexpr Statement kStartTOTP{
    "totp_start",
    "INSERT INTO totp_factors (user_id, secret, confirmed_at, last_step, created_at) VALUES ($1, $2, NULL, 0, $3) "
    "ON CONFLICT (user_id) DO UPDATE SET secret = EXCLUDED.secret, last_step = 0, created_at = EXCLUDED.created_at "
    "WHERE totp_factors.confirmed_at IS NULL"};
constexpr Statement kGetTOTP{
    "totp_get", "SELECT user_id, secret, confirmed_at, last_step, created_at FROM totp_factors WHERE user_id = $1"};
constexpr Statement kConfirmTOTP{
    "totp_confirm",
    "UPDATE totp_factors SET confirmed_at = $3, last_step = $2 WHERE user_id = $1 AND confirmed_at IS NULL"};
constexpr Statement kUseTOTPStep{
    "totp_use_step",
    "UPDATE totp_factors SET last_step = $2 WHERE user_id = $1 AND confirmed_at IS NOT NULL AND last_step < $2"};
constexpr Statement kDeleteTOTP{"totp_delete", "DELETE FROM totp_factors WHERE user_id = $1"};

constexpr Statement kDeleteRecoveryCodes{"recovery_codes_delete", "DELETE FROM recovery_codes WHERE user_id = $1"};
constexpr Statement kInsertRecoveryCodes{"recovery_codes_insert",
                                         "INSERT INTO recovery_codes (user_id, code_hash, used_at, created_at) "
                                         "SELECT $1, h, NULL, $3 FROM unnest($2::text[]) AS h"};
constexpr Statement kUseRecoveryCode{
    "recovery_codes_use",
    "UPDATE recovery_codes SET used_at = $3 WHERE user_id = $1 AND code_hash = $2 AND used_at IS NULL"};

constexpr Statement kCreatePasskey{
    "passkeys_create",
    "INSERT INTO passkeys (id, user_id, credential_id, public_key, algorithm, sign_count, name, attestation_fmt, "
    "backup_eligible, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)"};
constexpr Statement kListPasskeys{
    "passkeys_list",
    "SELECT id, user_id, credential_id, public_key, algorithm, sign_count, name, attestation_fmt, backup_eligible, "
    "created_at, last_used_at FROM passkeys WHERE user_id = $1 ORDER BY created_at, id"};
constexpr Statement kGetPasskeyByCredentialID{
    "passkeys_get_by_credential_id",
    "SELECT id, user_id, credential_id, public_key, algorithm, sign_count, name, attestation_fmt, backup_eligible, "
    "created_at, last_used_at FROM passkeys WHERE credential_id = $1"};
constexpr Statement kUsePasskey{"passkeys_use",
                                "UPDATE passkeys SET sign_count = $2, last_used_at = $3 "
                                "WHERE id = $1 AND (sign_count < $2 OR (sign_count = 0 AND $2 = 0))"};
constexpr Statement kRenamePasskey{"passkeys_rename", "UPDATE passkeys SET name = $3 WHERE user_id = $1 AND id = $2"};
constexpr Statement kDeletePasskey{"passkeys_delete", "DELETE FROM passkeys WHERE user_id = $1 AND id = $2"};
constexpr Statement kDeletePasskeys{"passkeys_delete_all", "DELETE FROM passkeys WHERE user_id = $1"};

constexpr Statement kFactorSummary{
    "second_factors_summary",
    "SELECT EXISTS (SELECT 1 FROM totp_factors WHERE user_id = $1 AND confirmed_at IS NOT NULL), "
    "(SELECT count(*) FROM passkeys WHERE user_id = $1), "
    "(SELECT count(*) FROM recovery_codes WHERE user_id = $1 AND used_at IS NULL)"};

Result<std::int64_t> readInteger(const db::Rows& rows, int row, int col) {
  std::string_view text = rows.Text(row, col);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return Fail(NewError("not an integer: " + std::string(text)));
  return value;
}

Result<PasskeyRow> readPasskey(const db::Rows& rows, int row) {
  PasskeyRow p;
  ASSIGN_OR_RETURN(p.ID, rows.GetUUID(row, 0));
  ASSIGN_OR_RETURN(p.UserID, rows.GetUUID(row, 1));
  p.CredentialID = rows.Text(row, 2);
  p.PublicKey = rows.Text(row, 3);
  ASSIGN_OR_RETURN(std::int64_t alg, readInteger(rows, row, 4));
  p.Algorithm = static_cast<int>(alg);
  ASSIGN_OR_RETURN(p.SignCount, readInteger(rows, row, 5));
  p.Name = rows.Text(row, 6);
  p.AttestationFormat = rows.Text(row, 7);
  ASSIGN_OR_RETURN(p.BackupEligible, rows.GetBool(row, 8));
  ASSIGN_OR_RETURN(p.CreatedAt, rows.GetTime(row, 9));
  ASSIGN_OR_RETURN(p.LastUsedAt, rows.GetOptTime(row, 10));
  return p;
}

// Whether a statement changed a row.
Result<bool> changed(Result<db::Rows> rows) {
  if (!rows) return Fail(rows.error());
  return rows->AffectedRows() > 0;
}

// A text[] literal of values that need no quoting (hexadecimal digests).
std::string arrayLiteral(const std::vector<std::string>& values) {
  std::string out = "{";
  for (const auto& v : values) {
    if (out.size() > 1) out += ',';
    out += v;
  }
  return out + "}";
}

}  // namespace

Result<bool> SecondFactorRepository::StartTOTP(const UUID& user, const std::string& sealed, Time now) {
  return changed(pool_->Query(kStartTOTP, {Param(user), Param(sealed), Param(now)}));
}

Result<TOTPFactorRow> SecondFactorRepository::GetTOTP(const UUID& user) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetTOTP, {Param(user)}));
  TOTPFactorRow row;
  ASSIGN_OR_RETURN(row.UserID, rows.GetUUID(0, 0));
  row.SealedSecret = rows.Text(0, 1);
  ASSIGN_OR_RETURN(row.ConfirmedAt, rows.GetOptTime(0, 2));
  ASSIGN_OR_RETURN(row.LastStep, readInteger(rows, 0, 3));
  ASSIGN_OR_RETURN(row.CreatedAt, rows.GetTime(0, 4));
  return row;
}

Result<bool> SecondFactorRepository::ConfirmTOTP(const UUID& user, std::int64_t step, Time now) {
  return changed(pool_->Query(kConfirmTOTP, {Param(user), Param(std::to_string(step)), Param(now)}));
}

Result<bool> SecondFactorRepository::UseTOTPStep(const UUID& user, std::int64_t step) {
  return changed(pool_->Query(kUseTOTPStep, {Param(user), Param(std::to_string(step))}));
}

Result<bool> SecondFactorRepository::DeleteTOTP(const UUID& user) {
  return changed(pool_->Query(kDeleteTOTP, {Param(user)}));
}

Error SecondFactorRepository::ReplaceRecoveryCodes(const UUID& user, const std::vector<std::string>& hashes, Time now) {
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  TRY_ERR(tx.Exec(kDeleteRecoveryCodes, {Param(user)}));
  TRY_ERR(tx.Exec(kInsertRecoveryCodes, {Param(user), Param(arrayLiteral(hashes)), Param(now)}));
  return tx.Commit();
}

Result<bool> SecondFactorRepository::UseRecoveryCode(const UUID& user, const std::string& hash, Time now) {
  return changed(pool_->Query(kUseRecoveryCode, {Param(user), Param(hash), Param(now)}));
}

Error SecondFactorRepository::DeleteRecoveryCodes(const UUID& user) {
  return pool_->Exec(kDeleteRecoveryCodes, {Param(user)});
}

Error SecondFactorRepository::CreatePasskey(const PasskeyRow& row) {
  return pool_->Exec(kCreatePasskey,
                     {Param(row.ID), Param(row.UserID), Param(row.CredentialID), Param(row.PublicKey),
                      Param(std::to_string(row.Algorithm)), Param(std::to_string(row.SignCount)), Param(row.Name),
                      Param(row.AttestationFormat), Param(row.BackupEligible), Param(row.CreatedAt)});
}

Result<std::vector<PasskeyRow>> SecondFactorRepository::ListPasskeys(const UUID& user) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kListPasskeys, {Param(user)}));
  std::vector<PasskeyRow> out;
  for (int i = 0; i < rows.Size(); ++i) {
    ASSIGN_OR_RETURN(PasskeyRow row, readPasskey(rows, i));
    out.push_back(std::move(row));
  }
  return out;
}

Result<PasskeyRow> SecondFactorRepository::GetPasskeyByCredentialID(const std::string& credentialID) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetPasskeyByCredentialID, {Param(credentialID)}));
  return readPasskey(rows, 0);
}

Result<bool> SecondFactorRepository::UsePasskey(const UUID& id, std::int64_t signCount, Time now) {
  return changed(pool_->Query(kUsePasskey, {Param(id), Param(std::to_string(signCount)), Param(now)}));
}

Result<bool> SecondFactorRepository::RenamePasskey(const UUID& user, const UUID& id, const std::string& name) {
  return changed(pool_->Query(kRenamePasskey, {Param(user), Param(id), Param(name)}));
}

Result<bool> SecondFactorRepository::DeletePasskey(const UUID& user, const UUID& id) {
  return changed(pool_->Query(kDeletePasskey, {Param(user), Param(id)}));
}

Result<FactorSummary> SecondFactorRepository::GetFactorSummary(const UUID& user) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kFactorSummary, {Param(user)}));
  FactorSummary s;
  ASSIGN_OR_RETURN(s.TOTP, rows.GetBool(0, 0));
  ASSIGN_OR_RETURN(std::int64_t passkeys, readInteger(rows, 0, 1));
  ASSIGN_OR_RETURN(std::int64_t left, readInteger(rows, 0, 2));
  s.Passkeys = static_cast<int>(passkeys);
  s.RecoveryCodesLeft = static_cast<int>(left);
  return s;
}

Result<bool> SecondFactorRepository::DeleteAllFactors(const UUID& user, const std::optional<OutboxMessage>& notice) {
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  long long removed = 0;
  for (const Statement* st : {&kDeleteTOTP, &kDeletePasskeys, &kDeleteRecoveryCodes}) {
    ASSIGN_OR_RETURN(db::Rows rows, tx.Query(*st, {Param(user)}));
    removed += rows.AffectedRows();
  }
  if (notice) TRY_ERR(InsertOutboxMessage(tx, *notice));
  TRY_ERR(tx.Commit());
  return removed > 0;
}

}  // namespace latchkey::repositories
