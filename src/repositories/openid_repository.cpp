#include "repositories/openid_repository.h"

#include <boost/json.hpp>

namespace latchkey::repositories {
namespace {

using db::Param;
using db::Statement;

constexpr Statement kCreateOpenIDGrant{
    "openid_grants_create",
    "INSERT INTO openid_grants (grant_id, auth_time, nonce, amr, sid, created_at) VALUES ($1, $2, $3, $4, $5, now())"};

constexpr Statement kGetOpenIDGrant{
    "openid_grants_get", "SELECT grant_id, auth_time, nonce, amr, sid FROM openid_grants WHERE grant_id = $1"};

constexpr Statement kGrantsOfSigninSession{"openid_grants_of_signin_session",
                                           "SELECT grant_id FROM openid_grants WHERE sid = $1"};

// The amr column: a JSON array of texts.
std::vector<std::string> decodeAmr(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  std::vector<std::string> out;
  if (ec || !v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  return out;
}

}  // namespace

Error OpenIDRepository::CreateOpenIDGrant(const OpenIDGrantRow& row) {
  auto rows = pool_->Query(kCreateOpenIDGrant,
                           {Param(row.GrantID), Param(row.AuthTime), Param(row.Nonce),
                            Param(boost::json::serialize(boost::json::value_from(row.Amr))), Param(row.SID)});
  if (!rows) return Wrap("create openid grant: ", rows.error());
  return Ok();
}

Result<OpenIDGrantRow> OpenIDRepository::GetOpenIDGrant(const UUID& grant_id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetOpenIDGrant, {Param(grant_id)}));
  OpenIDGrantRow row;
  ASSIGN_OR_RETURN(row.GrantID, rows.GetUUID(0, 0));
  ASSIGN_OR_RETURN(row.AuthTime, rows.GetTime(0, 1));
  row.Nonce = rows.Text(0, 2);
  row.Amr = decodeAmr(rows.Text(0, 3));
  if (row.Amr.empty()) return Fail(NewError("openid grant: the amr column does not read"));
  if (!rows.IsNull(0, 4)) {
    ASSIGN_OR_RETURN(row.SID, rows.GetUUID(0, 4));
  }
  return row;
}

Result<std::vector<UUID>> OpenIDRepository::GrantsOfSigninSession(const UUID& sid) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kGrantsOfSigninSession, {Param(sid)}));
  std::vector<UUID> grants;
  for (int r = 0; r < rows.Size(); ++r) {
    ASSIGN_OR_RETURN(UUID grant, rows.GetUUID(r, 0));
    grants.push_back(grant);
  }
  return grants;
}

}  // namespace latchkey::repositories
