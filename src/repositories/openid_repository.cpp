#include "repositories/openid_repository.h"

namespace latchkey::repositories {
namespace {

using db::Param;
using db::Statement;

constexpr Statement kCreateOpenIDGrant{
    "openid_grants_create",
    "INSERT INTO openid_grants (grant_id, auth_time, nonce, created_at) VALUES ($1, $2, $3, now())"};

constexpr Statement kGetOpenIDGrant{"openid_grants_get",
                                    "SELECT grant_id, auth_time, nonce FROM openid_grants WHERE grant_id = $1"};

}  // namespace

Error OpenIDRepository::CreateOpenIDGrant(const OpenIDGrantRow& row) {
  auto rows = pool_->Query(kCreateOpenIDGrant, {Param(row.GrantID), Param(row.AuthTime), Param(row.Nonce)});
  if (!rows) return Wrap("create openid grant: ", rows.error());
  return Ok();
}

Result<OpenIDGrantRow> OpenIDRepository::GetOpenIDGrant(const UUID& grant_id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetOpenIDGrant, {Param(grant_id)}));
  OpenIDGrantRow row;
  ASSIGN_OR_RETURN(row.GrantID, rows.GetUUID(0, 0));
  ASSIGN_OR_RETURN(row.AuthTime, rows.GetTime(0, 1));
  row.Nonce = rows.Text(0, 2);
  return row;
}

}  // namespace latchkey::repositories
