#include "repositories/signing_key_repository.h"

#include <charconv>

#include "util/text.h"

namespace latchkey::repositories {
namespace {

using db::Param;
using db::Statement;

constexpr Statement kListSigningKeys{
    "signing_keys_list",
    "SELECT kid, alg, generation, public_jwk, private_key, created_at, not_before, not_after, revoked_at "
    "FROM signing_keys ORDER BY alg, generation"};

constexpr Statement kAddSigningKey{
    "signing_keys_add",
    "INSERT INTO signing_keys (kid, alg, generation, public_jwk, private_key, created_at, not_before, not_after) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (alg, generation) DO NOTHING"};

constexpr Statement kSetSigningKeyEnd{"signing_keys_set_end", "UPDATE signing_keys SET not_after = $2 WHERE kid = $1"};

constexpr Statement kRevokeSigningKey{
    "signing_keys_revoke",
    "UPDATE signing_keys SET revoked_at = $2 WHERE kid = $1 AND revoked_at IS NULL RETURNING kid"};

Result<SigningKeyRow> readRow(const db::Rows& rows, int r) {
  SigningKeyRow k;
  k.Kid = rows.Text(r, 0);
  k.Alg = rows.Text(r, 1);
  std::string_view generation = rows.Text(r, 2);
  if (std::from_chars(generation.data(), generation.data() + generation.size(), k.Generation).ec != std::errc()) {
    return Fail(NewError("signing key generation is no number"));
  }
  k.PublicJWK = rows.Text(r, 3);
  k.PrivateKey = rows.Text(r, 4);
  ASSIGN_OR_RETURN(k.CreatedAt, rows.GetTime(r, 5));
  ASSIGN_OR_RETURN(k.NotBefore, rows.GetTime(r, 6));
  ASSIGN_OR_RETURN(k.NotAfter, rows.GetTime(r, 7));
  ASSIGN_OR_RETURN(k.RevokedAt, rows.GetOptTime(r, 8));
  return k;
}

}  // namespace

Result<std::vector<SigningKeyRow>> SigningKeyRepository::ListSigningKeys() {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kListSigningKeys, {}));
  std::vector<SigningKeyRow> out;
  out.reserve(static_cast<std::size_t>(rows.Size()));
  for (int r = 0; r < rows.Size(); ++r) {
    ASSIGN_OR_RETURN(SigningKeyRow row, readRow(rows, r));
    out.push_back(std::move(row));
  }
  return out;
}

Result<bool> SigningKeyRepository::AddSigningKey(const SigningKeyRow& row, const std::vector<SigningKeyEnd>& ends) {
  // The transaction rolls back in its destructor on every early return.
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  ASSIGN_OR_RETURN(db::Rows added,
                   tx.Query(kAddSigningKey, {Param(row.Kid), Param(row.Alg), Param(std::to_string(row.Generation)),
                                             Param(row.PublicJWK), Param(row.PrivateKey), Param(row.CreatedAt),
                                             Param(row.NotBefore), Param(row.NotAfter)}));
  if (added.AffectedRows() != 1) return false;
  for (const auto& end : ends) {
    ASSIGN_OR_RETURN(db::Rows moved, tx.Query(kSetSigningKeyEnd, {Param(end.Kid), Param(end.NotAfter)}));
    (void)moved;
  }
  TRY_ERR(tx.Commit());
  return true;
}

Error SigningKeyRepository::RevokeSigningKey(const std::string& kid, Time at) {
  if (!IsStorableText(kid)) return Fail(db::ErrNoRows);
  auto rows = pool_->QueryRow(kRevokeSigningKey, {Param(kid), Param(at)});
  return rows ? Ok() : rows.error();
}

std::shared_ptr<SigningKeyRepository> NewSigningKeyRepository(std::shared_ptr<db::PgPool> pool) {
  return std::make_shared<SigningKeyRepository>(std::move(pool));
}

}  // namespace latchkey::repositories
