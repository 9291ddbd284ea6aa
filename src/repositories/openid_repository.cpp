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

// A family's user, client and scopes are those of any of its refresh tokens
// or its code: all of a family share them.
constexpr Statement kFamiliesOfSigninSession{
    "openid_grants_families_of_session",
    "SELECT g.grant_id, f.user_id, f.client_id, c.client_id, f.scopes, c.backchannel_logout_uri, "
    "c.id_token_signed_response_alg FROM openid_grants g CROSS JOIN LATERAL "
    "(SELECT user_id, client_id, scopes FROM refresh_tokens WHERE grant_id = g.grant_id UNION ALL "
    "SELECT user_id, client_id, scopes FROM authorization_codes WHERE grant_id = g.grant_id LIMIT 1) f "
    "JOIN oauth_clients c ON c.id = f.client_id WHERE g.sid = $1 ORDER BY c.client_id, g.grant_id"};

constexpr Statement kEndSigninSession{"signin_sessions_end_with_notices",
                                      "DELETE FROM signin_sessions WHERE id = $1 AND user_id = $2"};

}  // namespace

Result<std::vector<SessionFamilyRow>> OpenIDRepository::FamiliesOfSigninSession(const UUID& sid) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kFamiliesOfSigninSession, {Param(sid)}));
  std::vector<SessionFamilyRow> out;
  for (int r = 0; r < rows.Size(); ++r) {
    SessionFamilyRow f;
    ASSIGN_OR_RETURN(f.GrantID, rows.GetUUID(r, 0));
    ASSIGN_OR_RETURN(f.UserID, rows.GetUUID(r, 1));
    ASSIGN_OR_RETURN(f.ClientRecordID, rows.GetUUID(r, 2));
    f.ClientID = rows.Text(r, 3);
    f.Scopes = rows.Text(r, 4);
    f.BackchannelLogoutURI = rows.Text(r, 5);
    f.Alg = rows.Text(r, 6);
    out.push_back(std::move(f));
  }
  return out;
}

Error OpenIDRepository::EndSigninSession(const UUID& sid, const UUID& user_id,
                                         const std::vector<OutboxMessage>& notices) {
  // The transaction rolls back in its destructor on every early return.
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  TRY_ERR(tx.Exec(kEndSigninSession, {Param(sid), Param(user_id)}));
  for (const auto& notice : notices) TRY_ERR(InsertOutboxMessage(tx, notice));
  return tx.Commit();
}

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

}  // namespace latchkey::repositories
