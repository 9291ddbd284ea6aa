#include "repositories/signin_session_repository.h"

#include <boost/json.hpp>

#include "repositories/errors.h"

namespace latchkey::repositories {
namespace {

using db::Param;
using db::Statement;

constexpr Statement kCreateSigninSession{
    "signin_sessions_create",
    "INSERT INTO signin_sessions (token_hash, user_id, created_at, last_seen_at, expires_at, auth_time, amr, "
    "address, user_agent) VALUES ($1, $2, $3, $3, $4, $5, $6, $7, $8) RETURNING id"};

constexpr Statement kGetSigninSessionByTokenHash{
    "signin_sessions_get_by_token_hash",
    "SELECT id, token_hash, user_id, created_at, last_seen_at, expires_at, auth_time, amr, address, user_agent "
    "FROM signin_sessions WHERE token_hash = $1"};

constexpr Statement kTouchSigninSession{
    "signin_sessions_touch", "UPDATE signin_sessions SET last_seen_at = $2 WHERE id = $1 AND last_seen_at < $2"};

constexpr Statement kDeleteSigninSession{"signin_sessions_delete",
                                         "DELETE FROM signin_sessions WHERE id = $1 AND user_id = $2"};

constexpr Statement kDeleteUserSigninSessions{
    "signin_sessions_delete_of_user", "DELETE FROM signin_sessions WHERE user_id = $1 AND id <> $2 RETURNING id"};

constexpr Statement kListUserSigninSessions{
    "signin_sessions_list_of_user",
    "SELECT id, token_hash, user_id, created_at, last_seen_at, expires_at, auth_time, amr, address, user_agent "
    "FROM signin_sessions WHERE user_id = $1 AND last_seen_at > $2 AND expires_at > $3 "
    "ORDER BY created_at DESC, id"};

std::string encodeAMR(const std::vector<std::string>& amr) {
  boost::json::array a;
  for (const auto& m : amr) a.emplace_back(m);
  return boost::json::serialize(a);
}

Result<std::vector<std::string>> decodeAMR(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return Fail(NewError("signin_sessions.amr is not a JSON array"));
  std::vector<std::string> out;
  for (const auto& m : v.as_array()) {
    if (!m.is_string()) return Fail(NewError("signin_sessions.amr holds a member that is not a text"));
    out.emplace_back(m.as_string());
  }
  return out;
}

Result<SigninSessionRow> readRow(const db::Rows& rows, int r) {
  SigninSessionRow row;
  ASSIGN_OR_RETURN(row.ID, rows.GetUUID(r, 0));
  row.TokenHash = rows.Text(r, 1);
  ASSIGN_OR_RETURN(row.UserID, rows.GetUUID(r, 2));
  ASSIGN_OR_RETURN(row.CreatedAt, rows.GetTime(r, 3));
  ASSIGN_OR_RETURN(row.LastSeenAt, rows.GetTime(r, 4));
  ASSIGN_OR_RETURN(row.ExpiresAt, rows.GetTime(r, 5));
  ASSIGN_OR_RETURN(row.AuthTime, rows.GetTime(r, 6));
  ASSIGN_OR_RETURN(row.AMR, decodeAMR(rows.Text(r, 7)));
  row.Address = rows.Text(r, 8);
  row.UserAgent = rows.Text(r, 9);
  return row;
}

}  // namespace

Result<SigninSessionRow> SigninSessionRepository::CreateSigninSession(const SigninSessionRow& row) {
  auto rows = pool_->QueryRow(
      kCreateSigninSession, {Param(row.TokenHash), Param(row.UserID), Param(row.CreatedAt), Param(row.ExpiresAt),
                             Param(row.AuthTime), Param(encodeAMR(row.AMR)), Param(row.Address), Param(row.UserAgent)});
  if (!rows) return Fail(Wrap("create signin session: ", rows.error()));
  SigninSessionRow created = row;
  created.LastSeenAt = row.CreatedAt;
  ASSIGN_OR_RETURN(created.ID, rows->GetUUID(0, 0));
  return created;
}

Result<SigninSessionRow> SigninSessionRepository::GetSigninSessionByTokenHash(const std::string& tokenHash) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetSigninSessionByTokenHash, {Param(tokenHash)}));
  return readRow(rows, 0);
}

Error SigninSessionRepository::TouchSigninSession(const UUID& id, Time seenAt) {
  return pool_->Exec(kTouchSigninSession, {Param(id), Param(seenAt)});
}

Error SigninSessionRepository::DeleteSigninSession(const UUID& userID, const UUID& id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kDeleteSigninSession, {Param(id), Param(userID)}));
  return rows.AffectedRows() == 1 ? Ok() : ErrNotFound;
}

Result<std::vector<UUID>> SigninSessionRepository::DeleteUserSigninSessions(const UUID& userID, const UUID& keep) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kDeleteUserSigninSessions, {Param(userID), Param(keep)}));
  std::vector<UUID> ended;
  for (int r = 0; r < rows.Size(); ++r) {
    ASSIGN_OR_RETURN(UUID id, rows.GetUUID(r, 0));
    ended.push_back(id);
  }
  return ended;
}

Result<std::vector<SigninSessionRow>> SigninSessionRepository::ListUserSigninSessions(const UUID& userID,
                                                                                      Time seenAfter, Time endsAfter) {
  ASSIGN_OR_RETURN(db::Rows rows,
                   pool_->Query(kListUserSigninSessions, {Param(userID), Param(seenAfter), Param(endsAfter)}));
  std::vector<SigninSessionRow> out;
  for (int r = 0; r < rows.Size(); ++r) {
    ASSIGN_OR_RETURN(SigninSessionRow row, readRow(rows, r));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace latchkey::repositories
