#include "repositories/janitor_repository.h"

#include <algorithm>
#include <string>

namespace latchkey::repositories {
namespace {

using db::Param;
using db::Statement;

// One instance cleans at a time; the others find the lock taken and skip
// their turn. The key is the janitor's own (an arbitrary constant).
constexpr Statement kTryJanitorLock{"janitor_try_lock", "SELECT pg_try_advisory_xact_lock(7809649658419422586)"};

constexpr Statement kRemoveExpiredRefreshTokens{
    "janitor_remove_refresh_tokens",
    "DELETE FROM refresh_tokens WHERE id IN "
    "(SELECT id FROM refresh_tokens WHERE expires_at < now() LIMIT $1 FOR UPDATE SKIP LOCKED)"};

constexpr Statement kRemoveExpiredCodes{
    "janitor_remove_codes",
    "DELETE FROM authorization_codes WHERE id IN "
    "(SELECT id FROM authorization_codes WHERE expires_at < now() - (CASE WHEN consumed_at IS NULL THEN 0 ELSE "
    "$2::bigint END) * interval '1 second' LIMIT $1 FOR UPDATE SKIP LOCKED)"};

// What an ID token says about a family's sign-in is of no use once neither
// a code nor a refresh token of the family is left.
constexpr Statement kRemoveOrphanOpenIDGrants{
    "janitor_remove_openid_grants",
    "DELETE FROM openid_grants WHERE grant_id IN "
    "(SELECT g.grant_id FROM openid_grants g WHERE "
    "NOT EXISTS (SELECT 1 FROM authorization_codes c WHERE c.grant_id = g.grant_id) AND "
    "NOT EXISTS (SELECT 1 FROM refresh_tokens r WHERE r.grant_id = g.grant_id) LIMIT $1 FOR UPDATE SKIP LOCKED)"};

constexpr Statement kRemoveDeadSigninSessions{
    "janitor_remove_signin_sessions",
    "DELETE FROM signin_sessions WHERE id IN "
    "(SELECT id FROM signin_sessions WHERE expires_at < now() OR last_seen_at < now() - $2::bigint * interval "
    "'1 second' LIMIT $1 FOR UPDATE SKIP LOCKED)"};

// Beyond this a retention keeps codes for good; it also keeps the interval
// arithmetic in range.
constexpr std::chrono::seconds kLongestRetention = std::chrono::hours(24 * 365 * 100);

}  // namespace

Result<std::optional<RemovedRows>> JanitorRepository::RemoveExpired(int batch, std::chrono::seconds code_retention,
                                                                    std::chrono::seconds signin_idle) {
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  ASSIGN_OR_RETURN(db::Rows locked, tx.QueryRow(kTryJanitorLock, {}));
  if (locked.Text(0, 0) != "t") return std::optional<RemovedRows>();
  RemovedRows removed;
  ASSIGN_OR_RETURN(db::Rows tokens, tx.Query(kRemoveExpiredRefreshTokens, {Param(std::to_string(batch))}));
  removed.refresh_tokens = tokens.AffectedRows();
  const auto retention = std::clamp(code_retention, std::chrono::seconds(0), kLongestRetention);
  ASSIGN_OR_RETURN(db::Rows codes, tx.Query(kRemoveExpiredCodes,
                                            {Param(std::to_string(batch)), Param(std::to_string(retention.count()))}));
  removed.authorization_codes = codes.AffectedRows();
  ASSIGN_OR_RETURN(db::Rows grants, tx.Query(kRemoveOrphanOpenIDGrants, {Param(std::to_string(batch))}));
  removed.openid_grants = grants.AffectedRows();
  const auto idle = std::clamp(signin_idle, std::chrono::seconds(0), kLongestRetention);
  ASSIGN_OR_RETURN(db::Rows signins, tx.Query(kRemoveDeadSigninSessions,
                                              {Param(std::to_string(batch)), Param(std::to_string(idle.count()))}));
  removed.signin_sessions = signins.AffectedRows();
  TRY_ERR(tx.Commit());
  return std::optional<RemovedRows>(removed);
}

}  // namespace latchkey::repositories
