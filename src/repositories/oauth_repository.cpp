#include "repositories/oauth_repository.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "util/text.h"
#include "util/time.h"

namespace latchkey::repositories {
namespace {

using db::Param;
using db::Statement;

// Every column of a client, in the order readClient reads them.
#define CLIENT_COLUMNS                                                                                       \
  "id, client_id, client_secret, name, redirect_uris, grant_types, scopes, is_active, trusted, created_at, " \
  "updated_at, id_token_signed_response_alg, post_logout_redirect_uris, backchannel_logout_uri, "            \
  "token_endpoint_auth_method, jwks, registration, registration_token_hash"

// The columns clientParams writes, as $1 to $10.
#define CLIENT_WRITTEN_COLUMNS                                                                    \
  "(client_id, client_secret, name, redirect_uris, grant_types, scopes, trusted, "                \
  "id_token_signed_response_alg, post_logout_redirect_uris, backchannel_logout_uri) VALUES ($1, " \
  "$2, $3, $4, $5, $6, $7, $8, $9, $10)"

// A new client also gets how it authenticates and what it registered itself
// with, $11 to $14.
constexpr Statement kCreateOAuthClient{
    "oauth_clients_create",
    "INSERT INTO oauth_clients (client_id, client_secret, name, redirect_uris, grant_types, scopes, trusted, "
    "id_token_signed_response_alg, post_logout_redirect_uris, backchannel_logout_uri, token_endpoint_auth_method, "
    "jwks, registration, registration_token_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14) RETURNING id, is_active, created_at, updated_at"};

constexpr Statement kGetOAuthClientByClientID{"oauth_clients_get_by_client_id",
                                              "SELECT " CLIENT_COLUMNS
                                              " FROM oauth_clients WHERE client_id = $1 AND is_active = true"};

constexpr Statement kGetOAuthClientByID{
    "oauth_clients_get_by_id", "SELECT " CLIENT_COLUMNS " FROM oauth_clients WHERE id = $1 AND is_active = true"};

// Whether the account of u has a second factor; false without one.
#define SECOND_FACTOR_COLUMN                                                                                \
  "(EXISTS (SELECT 1 FROM totp_factors t WHERE t.user_id = u.id AND t.confirmed_at IS NOT NULL) OR EXISTS " \
  "(SELECT 1 FROM passkeys k WHERE k.user_id = u.id))"

// Always one row: the client's trusted flag is null when no active client has
// the id, and the user's columns are null when no user has the id.
constexpr Statement kGetTokenCaller{
    "oauth_token_caller",
    "SELECT c.trusted, u.id, u.email, u.password_hash, u.first_name, u.second_name, u.birth_date, u.sex, u.is_admin, "
    "u.created_at, u.updated_at, u.email_verified_at, " SECOND_FACTOR_COLUMN
    " FROM (SELECT 1) AS one "
    "LEFT JOIN oauth_clients c ON c.id = $2 AND c.is_active = true LEFT JOIN users u ON u.id = $1"};

// kGetTokenCaller's row with the user's grants as two JSON arrays (null when
// there are none), both from one pass over the positions held now: one
// element per held position and each of its permissions, [row, code, name,
// description, permission id, code, description, created_at], the last four
// null for a position without permissions, ordered by name, row and
// permission code; and the ids of those permissions in code order, each as
// often as the positions grant it. Names, orders and filters are those of the
// position repository's separate reads; times are in the text form of a
// timestamptz column. Then the token's client's identifier, and the columns
// of the active client with the identifier $4 (all null when there is none),
// in the order readClient reads them.
constexpr Statement kReadIntrospection{
    "oauth_introspection_read",
    "SELECT c.trusted, u.id, u.email, u.password_hash, u.first_name, u.second_name, u.birth_date, u.sex, u.is_admin, "
    "u.created_at, u.updated_at, u.email_verified_at, g.held, g.granted, " SECOND_FACTOR_COLUMN
    ", c.client_id, asker.* FROM (SELECT 1) AS one "
    "LEFT JOIN oauth_clients c ON c.id = $2 AND c.is_active = true LEFT JOIN users u ON u.id = $1 "
    "LEFT JOIN LATERAL (SELECT json_agg(json_build_array(up.ctid::text, p.code, COALESCE(pt.name, p.code), "
    "pt.description, perm.id, perm.code, COALESCE(perm.description, ''), perm.created_at::text) "
    "ORDER BY COALESCE(pt.name, p.code), up.ctid, perm.code) AS held, "
    "json_agg(perm.id ORDER BY perm.code) FILTER (WHERE perm.id IS NOT NULL) AS granted "
    "FROM user_positions up JOIN positions p ON up.position_id = p.id LEFT JOIN position_translations pt "
    "ON pt.position_id = p.id AND pt.locale = $3 LEFT JOIN position_permissions pp ON pp.position_id = p.id "
    "LEFT JOIN permissions perm ON perm.id = pp.permission_id "
    "WHERE up.user_id = u.id AND (up.valid_to IS NULL OR up.valid_to > now())) g ON true "
    "LEFT JOIN (SELECT " CLIENT_COLUMNS " FROM oauth_clients WHERE client_id = $4 AND is_active = true) asker ON true"};

// Every column of a code, in the order readCode reads them.
#define CODE_COLUMNS                                                                                             \
  "id, code_hash, user_id, client_id, redirect_uri, scopes, code_challenge, code_challenge_method, expires_at, " \
  "consumed_at, created_at, grant_id"

constexpr Statement kCreateAuthorizationCode{
    "authorization_codes_create",
    "INSERT INTO authorization_codes (code_hash, user_id, client_id, redirect_uri, scopes, code_challenge, "
    "code_challenge_method, expires_at, consumed_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
    "RETURNING " CODE_COLUMNS};

constexpr Statement kGetAuthorizationCodeByHash{
    "authorization_codes_get_by_hash", "SELECT " CODE_COLUMNS " FROM authorization_codes WHERE code_hash = $1"};

constexpr Statement kConsumeAuthorizationCodeByID{
    "authorization_codes_consume",
    "UPDATE authorization_codes SET consumed_at = now() WHERE id = $1 AND consumed_at IS NULL"};

// Every column of a refresh token, in the order readRefreshToken reads them.
#define REFRESH_TOKEN_COLUMNS "id, token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id, spent_at"

// A row without a family (a nil GrantID) starts one of its own.
constexpr Statement kCreateRefreshToken{
    "refresh_tokens_create",
    "INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, COALESCE($7, gen_random_uuid())) "
    "RETURNING " REFRESH_TOKEN_COLUMNS};

constexpr Statement kGetRefreshTokenByHash{
    "refresh_tokens_get_by_hash", "SELECT " REFRESH_TOKEN_COLUMNS " FROM refresh_tokens WHERE token_hash = $1"};

// An exchange's first read: the columns of the active client with the
// identifier $1, then those of the credential (credential_read, a select of
// one of the column lists above by the digest $2), then the columns of the
// credential's user in the order ReadUserColumns reads them; each group null
// when it has no row.
#define EXCHANGE_READ(credential_read)                                                                        \
  "SELECT client.*, t.*, u.id, u.email, u.password_hash, u.first_name, u.second_name, u.birth_date, u.sex, "  \
  "u.is_admin, u.created_at, u.updated_at, u.email_verified_at FROM (SELECT 1) AS one LEFT JOIN "             \
  "(SELECT " CLIENT_COLUMNS                                                                                   \
  " FROM oauth_clients WHERE client_id = $1 AND is_active = true) client ON true LEFT JOIN (" credential_read \
  ") t ON true LEFT JOIN users u ON u.id = t.user_id"
constexpr Statement kReadCodeExchange{
    "authorization_codes_exchange_read",
    EXCHANGE_READ("SELECT " CODE_COLUMNS " FROM authorization_codes WHERE code_hash = $2")};
constexpr Statement kReadRefreshExchange{
    "refresh_tokens_exchange_read",
    EXCHANGE_READ("SELECT " REFRESH_TOKEN_COLUMNS " FROM refresh_tokens WHERE token_hash = $2")};
#undef EXCHANGE_READ

// A code or a refresh token spent ($8, changed only while unspent) and the
// refresh token that replaces it stored (as kCreateRefreshToken does), in
// one statement: the successor exists only if the spend changed a row, and
// the statement yields its id then, else no row.
constexpr Statement kConsumeCodeAndStore{
    "authorization_codes_consume_and_store",
    "WITH spent AS (UPDATE authorization_codes SET consumed_at = now() WHERE id = $8 AND consumed_at IS NULL "
    "RETURNING 1) "
    "INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id) "
    "SELECT $1, $2::uuid, $3::uuid, $4, $5::timestamptz, $6::timestamptz, COALESCE($7::uuid, gen_random_uuid()) "
    "FROM spent RETURNING id"};
constexpr Statement kSpendRefreshTokenAndStore{
    "refresh_tokens_spend_and_store",
    "WITH spent AS (UPDATE refresh_tokens SET spent_at = now() WHERE id = $8 AND spent_at IS NULL RETURNING 1) "
    "INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id) "
    "SELECT $1, $2::uuid, $3::uuid, $4, $5::timestamptz, $6::timestamptz, COALESCE($7::uuid, gen_random_uuid()) "
    "FROM spent RETURNING id"};

constexpr Statement kEndClientGrants{"oauth_clients_end_grants",
                                     "WITH codes AS (DELETE FROM authorization_codes WHERE client_id = $1), "
                                     "ended AS (DELETE FROM refresh_tokens WHERE client_id = $1 RETURNING spent_at) "
                                     "SELECT count(*) FROM ended WHERE spent_at IS NULL"};

constexpr Statement kEndGrantRefreshTokens{"refresh_tokens_end_grant",
                                           "DELETE FROM refresh_tokens WHERE grant_id = $1 AND spent_at IS NULL"};

// A token family's lock, held until the end of the transaction that takes
// it: shared by the transactions that spend a credential of the family and
// store its successor, exclusive for the one that ends the family. So an end
// waits for the rotations already running and then sees what they stored,
// and a rotation that comes after an end finds its credential gone. The lock
// key is the family's id hashed into the two-key space under a class of its
// own (1718382956), apart from the single-key advisory locks; two families
// that share a hash only wait for each other's ends. The shared lock's
// statement also reads who the transaction is, for a COMMIT that goes
// unanswered.
constexpr Statement kLockFamilyShared{"token_family_lock_shared",
                                      "SELECT pg_advisory_xact_lock_shared(1718382956, hashtext($1::text)), "
                                      "pg_current_xact_id()::text, pg_backend_pid()"};
constexpr Statement kLockFamily{"token_family_lock", "SELECT pg_advisory_xact_lock(1718382956, hashtext($1::text))"};

// A revocation's transaction, sent with its BEGIN and its COMMIT as one
// batch. The first statement finds the token and, when the revoking client
// holds it, takes its family's exclusive lock (kLockFamily's). The second
// begins after the lock is held, so it sees what the rotations that held the
// family's shared lock stored, and deletes the family's unspent tokens and
// the token itself.
constexpr Statement kRevokeRefreshTokenLock{
    "refresh_tokens_revoke_lock",
    "SELECT user_id, client_id, grant_id, CASE WHEN client_id = $2 THEN (SELECT true FROM "
    "pg_advisory_xact_lock(1718382956, hashtext(grant_id::text))) END FROM refresh_tokens WHERE token_hash = $1"};
constexpr Statement kRevokeRefreshTokenEnd{
    "refresh_tokens_revoke_end",
    "WITH t AS (SELECT id, grant_id FROM refresh_tokens WHERE token_hash = $1 AND client_id = $2) "
    "DELETE FROM refresh_tokens r USING t WHERE r.grant_id = t.grant_id AND (r.spent_at IS NULL OR r.id = t.id)"};
constexpr Statement kCommit{nullptr, "COMMIT"};

constexpr Statement kDeleteRefreshTokenByID{"refresh_tokens_delete_by_id", "DELETE FROM refresh_tokens WHERE id = $1"};

constexpr Statement kDeleteRefreshTokensByUserID{"refresh_tokens_delete_by_user",
                                                 "DELETE FROM refresh_tokens WHERE user_id = $1"};

// A standing consent keeps what it covered: the new scopes are added after
// the stored ones (each once), so an approval of fewer scopes, or of none,
// takes nothing away. An expired consent covers nothing, so its scopes are
// not carried over. The list is written compactly, as EncodeScopes does.
constexpr Statement kRecordUserConsent{
    "user_consents_record",
    "INSERT INTO user_consents (user_id, client_id, scopes, authorized_at, last_used_at, revoked_at) "
    "VALUES ($1, $2, $3, now(), now(), NULL) ON CONFLICT (user_id, client_id) WHERE revoked_at IS NULL "
    "DO UPDATE SET last_used_at = now(), scopes = ("
    "SELECT COALESCE('[' || string_agg(to_json(m.scope)::text, ',' ORDER BY m.first) || ']', k.kept, EXCLUDED.scopes) "
    "FROM (SELECT CASE WHEN user_consents.expires_at IS NULL OR user_consents.expires_at > now() "
    "THEN user_consents.scopes END AS kept) k "
    "LEFT JOIN LATERAL (SELECT e.scope, min(e.n) AS first FROM ("
    "SELECT s.value AS scope, s.ord AS n FROM json_array_elements_text(CASE WHEN "
    "json_typeof(k.kept::json) = 'array' THEN k.kept::json ELSE '[]' END) WITH ORDINALITY AS s(value, ord) "
    "UNION ALL SELECT s.value, 1000000 + s.ord FROM json_array_elements_text(CASE WHEN "
    "json_typeof(EXCLUDED.scopes::json) = 'array' THEN EXCLUDED.scopes::json ELSE '[]' END) "
    "WITH ORDINALITY AS s(value, ord)) e GROUP BY e.scope) m ON true GROUP BY k.kept)"};

constexpr Statement kGetUserConsents{
    "user_consents_list",
    "SELECT uc.id, uc.user_id, uc.client_id, oc.client_id AS client_identifier, oc.name AS client_name, uc.scopes, "
    "uc.authorized_at, uc.last_used_at, uc.revoked_at FROM user_consents uc JOIN oauth_clients oc "
    "ON uc.client_id = oc.id WHERE uc.user_id = $1 AND uc.revoked_at IS NULL "
    "AND (uc.expires_at IS NULL OR uc.expires_at > now()) ORDER BY uc.authorized_at DESC"};

constexpr Statement kUpdateConsentLastUsed{
    "user_consents_touch",
    "UPDATE user_consents SET last_used_at = now() WHERE user_id = $1 AND client_id = $2 AND revoked_at IS NULL "
    "AND (expires_at IS NULL OR expires_at > now())"};

// Arrays of the same length, element by element: user, client, time of use.
constexpr Statement kUpdateConsentsLastUsed{
    "user_consents_touch_many",
    "UPDATE user_consents uc SET last_used_at = u.at FROM unnest($1::uuid[], $2::uuid[], $3::timestamptz[]) "
    "AS u(user_id, client_id, at) WHERE uc.user_id = u.user_id AND uc.client_id = u.client_id "
    "AND uc.revoked_at IS NULL AND (uc.expires_at IS NULL OR uc.expires_at > now()) "
    "AND (uc.last_used_at IS NULL OR uc.last_used_at < u.at)"};

constexpr Statement kGetUserConsentsByClientID{
    "user_consents_list_by_client",
    "SELECT uc.id, uc.user_id, uc.client_id, oc.client_id AS client_identifier, oc.name AS client_name, uc.scopes, "
    "uc.authorized_at, uc.last_used_at, uc.revoked_at FROM user_consents uc JOIN oauth_clients oc "
    "ON uc.client_id = oc.id WHERE uc.user_id = $1 AND uc.client_id = $2 AND uc.revoked_at IS NULL "
    "AND (uc.expires_at IS NULL OR uc.expires_at > now()) ORDER BY uc.authorized_at DESC"};

constexpr Statement kRevokeConsent{
    "user_consents_revoke",
    "UPDATE user_consents SET revoked_at = now(), revoked_by = $3 WHERE user_id = $1 AND client_id = $2 "
    "AND revoked_at IS NULL"};

constexpr Statement kDeletePairRefreshTokens{"refresh_tokens_delete_by_pair",
                                             "DELETE FROM refresh_tokens WHERE user_id = $1 AND client_id = $2"};

constexpr Statement kUpsertClient{
    "oauth_clients_upsert",
    "INSERT INTO oauth_clients " CLIENT_WRITTEN_COLUMNS
    " ON CONFLICT (client_id) DO UPDATE SET client_secret = "
    "EXCLUDED.client_secret, name = EXCLUDED.name, redirect_uris = EXCLUDED.redirect_uris, grant_types = "
    "EXCLUDED.grant_types, scopes = EXCLUDED.scopes, updated_at = now()"};

constexpr Statement kListClients{"oauth_clients_list",
                                 "SELECT " CLIENT_COLUMNS " FROM oauth_clients ORDER BY created_at DESC, id"};

constexpr Statement kGetAnyClientByClientID{"oauth_clients_get_any_by_client_id",
                                            "SELECT " CLIENT_COLUMNS " FROM oauth_clients WHERE client_id = $1"};

constexpr Statement kUpdateClient{
    "oauth_clients_update",
    "UPDATE oauth_clients SET name = $2, redirect_uris = $3, grant_types = $4, scopes = $5, trusted = $6, "
    "is_active = $7, id_token_signed_response_alg = $8, post_logout_redirect_uris = $9, backchannel_logout_uri = $10, "
    "token_endpoint_auth_method = $11, jwks = $12, registration = $13, updated_at = now() WHERE client_id = $1 "
    "RETURNING " CLIENT_COLUMNS};

constexpr Statement kSetClientSecret{
    "oauth_clients_set_secret",
    "UPDATE oauth_clients SET client_secret = $2, updated_at = now() WHERE client_id = $1 RETURNING id"};

constexpr Statement kDeleteClient{"oauth_clients_delete",
                                  "DELETE FROM oauth_clients WHERE client_id = $1 RETURNING id"};

constexpr Statement kCreateRegistrationToken{
    "registration_tokens_create",
    "INSERT INTO registration_tokens (token_hash, uses_left, expires_at, created_at) VALUES ($1, $2, $3, now())"};

// One use, and only of a token that has one left and has not expired.
constexpr Statement kSpendRegistrationToken{
    "registration_tokens_spend",
    "UPDATE registration_tokens SET uses_left = uses_left - 1 WHERE token_hash = $1 AND (uses_left IS NULL OR "
    "uses_left > 0) AND (expires_at IS NULL OR expires_at > now()) RETURNING token_hash"};

#undef CLIENT_COLUMNS
#undef CODE_COLUMNS
#undef REFRESH_TOKEN_COLUMNS
#undef CLIENT_WRITTEN_COLUMNS

std::string text(const db::Rows& rows, int row, int col) { return std::string(rows.Text(row, col)); }

// The written client columns, in statement order.
db::PgParams clientParams(const models::OAuthClient& c) {
  return {Param(c.ClientID),
          Param(c.ClientSecret),
          Param(c.Name),
          Param(c.RedirectURIs),
          Param(c.GrantTypes),
          Param(c.Scopes),
          Param(c.Trusted),
          Param(c.IDTokenSignedResponseAlg),
          Param(c.PostLogoutRedirectURIs),
          Param(c.BackchannelLogoutURI)};
}

// Those and the four a new client may hold beyond them.
db::PgParams newClientParams(const models::OAuthClient& c) {
  db::PgParams params = clientParams(c);
  for (const std::string* v : {&c.TokenEndpointAuthMethod, &c.JWKS, &c.Registration, &c.RegistrationTokenHash}) {
    params.push_back(Param(*v));
  }
  return params;
}

// The columns of CLIENT_COLUMNS, from column first on.
Result<models::OAuthClient> readClient(const db::Rows& rows, int row, int first = 0) {
  models::OAuthClient c;
  ASSIGN_OR_RETURN(c.ID, rows.GetUUID(row, first));
  c.ClientID = text(rows, row, first + 1);
  c.ClientSecret = text(rows, row, first + 2);
  c.Name = text(rows, row, first + 3);
  c.RedirectURIs = text(rows, row, first + 4);
  c.GrantTypes = text(rows, row, first + 5);
  c.Scopes = text(rows, row, first + 6);
  ASSIGN_OR_RETURN(c.IsActive, rows.GetBool(row, first + 7));
  ASSIGN_OR_RETURN(c.Trusted, rows.GetBool(row, first + 8));
  ASSIGN_OR_RETURN(c.CreatedAt, rows.GetTime(row, first + 9));
  ASSIGN_OR_RETURN(c.UpdatedAt, rows.GetTime(row, first + 10));
  c.IDTokenSignedResponseAlg = text(rows, row, first + 11);
  c.PostLogoutRedirectURIs = text(rows, row, first + 12);
  c.BackchannelLogoutURI = text(rows, row, first + 13);
  c.TokenEndpointAuthMethod = text(rows, row, first + 14);
  c.JWKS = text(rows, row, first + 15);
  c.Registration = text(rows, row, first + 16);
  c.RegistrationTokenHash = text(rows, row, first + 17);
  return c;
}

// The columns of CODE_COLUMNS, from column first on.
Result<models::AuthorizationCodeRow> readCode(const db::Rows& rows, int row, int first = 0) {
  models::AuthorizationCodeRow c;
  ASSIGN_OR_RETURN(c.ID, rows.GetUUID(row, first));
  c.CodeHash = text(rows, row, first + 1);
  ASSIGN_OR_RETURN(c.UserID, rows.GetUUID(row, first + 2));
  ASSIGN_OR_RETURN(c.ClientID, rows.GetUUID(row, first + 3));
  c.RedirectURI = text(rows, row, first + 4);
  c.Scopes = text(rows, row, first + 5);
  c.CodeChallenge = text(rows, row, first + 6);
  c.CodeChallengeMethod = text(rows, row, first + 7);
  ASSIGN_OR_RETURN(c.ExpiresAt, rows.GetTime(row, first + 8));
  ASSIGN_OR_RETURN(c.ConsumedAt, rows.GetOptTime(row, first + 9));
  ASSIGN_OR_RETURN(c.CreatedAt, rows.GetTime(row, first + 10));
  ASSIGN_OR_RETURN(c.GrantID, rows.GetUUID(row, first + 11));
  return c;
}

// The columns of REFRESH_TOKEN_COLUMNS, from column first on.
Result<models::RefreshTokenRow> readRefreshToken(const db::Rows& rows, int row, int first = 0) {
  models::RefreshTokenRow t;
  ASSIGN_OR_RETURN(t.ID, rows.GetUUID(row, first));
  t.TokenHash = text(rows, row, first + 1);
  ASSIGN_OR_RETURN(t.UserID, rows.GetUUID(row, first + 2));
  ASSIGN_OR_RETURN(t.ClientID, rows.GetUUID(row, first + 3));
  t.Scopes = text(rows, row, first + 4);
  ASSIGN_OR_RETURN(t.ExpiresAt, rows.GetTime(row, first + 5));
  ASSIGN_OR_RETURN(t.CreatedAt, rows.GetTime(row, first + 6));
  ASSIGN_OR_RETURN(t.GrantID, rows.GetUUID(row, first + 7));
  ASSIGN_OR_RETURN(t.SpentAt, rows.GetOptTime(row, first + 8));
  return t;
}

// How many columns CLIENT_COLUMNS, CODE_COLUMNS and REFRESH_TOKEN_COLUMNS name.
constexpr int kClientColumns = 18;
constexpr int kCodeColumns = 12;
constexpr int kRefreshTokenColumns = 9;

// The row of an EXCHANGE_READ statement whose credential has columns
// columns, read by read.
template <class Credential>
Result<ExchangeRead<Credential>> readExchange(const db::Rows& rows, int columns,
                                              Result<Credential> (*read)(const db::Rows&, int, int)) {
  ExchangeRead<Credential> out;
  if (!rows.IsNull(0, 0)) {
    ASSIGN_OR_RETURN(out.Client, readClient(rows, 0, 0));
  }
  if (!rows.IsNull(0, kClientColumns)) {
    ASSIGN_OR_RETURN(out.Row, read(rows, 0, kClientColumns));
  }
  if (!rows.IsNull(0, kClientColumns + columns)) {
    ASSIGN_OR_RETURN(out.User, ReadUserColumns(rows, 0, kClientColumns + columns));
  }
  return out;
}

db::PgParams refreshTokenParams(const models::RefreshTokenRow& row) {
  std::optional<UUID> grant;
  if (row.GrantID != NilUUID()) grant = row.GrantID;
  return {Param(row.TokenHash), Param(row.UserID),    Param(row.ClientID), Param(row.Scopes),
          Param(row.ExpiresAt), Param(row.CreatedAt), Param(grant)};
}

// Stored consent scopes are a JSON array of strings or JSON null; anything
// else (an SQL NULL reads as the empty text) is a reading failure.
Result<models::ScopeList> decodeScopes(std::string_view raw) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(raw, ec);
  if (ec) return Fail(NewError("decode consent scopes: " + ec.message()));
  if (v.is_null()) return models::ScopeList{};
  if (!v.is_array()) return Fail(NewError("decode consent scopes: not an array"));
  std::vector<std::string> scopes;
  scopes.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) return Fail(NewError("decode consent scopes: element is not a string"));
    scopes.emplace_back(item.as_string());
  }
  return models::ScopeList{std::move(scopes)};
}

// The row's first columns, as both caller statements begin: the client's
// trusted flag, then the user's columns; and the column of
// SECOND_FACTOR_COLUMN.
Result<TokenCaller> readCaller(const db::Rows& rows, int secondFactorColumn) {
  TokenCaller caller;
  if (!rows.IsNull(0, 0)) {
    ASSIGN_OR_RETURN(caller.ClientTrusted, rows.GetBool(0, 0));
  }
  if (!rows.IsNull(0, 1)) {
    ASSIGN_OR_RETURN(caller.User, ReadUserColumns(rows, 0, 1));
    ASSIGN_OR_RETURN(caller.User->HasSecondFactor, rows.GetBool(0, secondFactorColumn));
  }
  return caller;
}

// A JSON column of kReadIntrospection: an array, or JSON null (no
// rows) read as an empty one.
Result<boost::json::array> grantsArray(const db::Rows& rows, int col, const char* what) {
  if (rows.IsNull(0, col)) return boost::json::array{};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(rows.Text(0, col), ec);
  if (ec) return Fail(NewError(std::string("decode ") + what + ": " + ec.message()));
  if (v.is_null()) return boost::json::array{};
  if (!v.is_array()) return Fail(NewError(std::string("decode ") + what + ": not an array"));
  return std::move(v.as_array());
}

// The grants of kReadIntrospection's two JSON columns: positions from the
// elements of held (consecutive elements of one row are one position), and
// the permissions that granted names, each once.
Error readGrants(const boost::json::array& held, const boost::json::array& granted, TokenCallerGrants& out) {
  auto malformed = [] { return NewError("decode grants: malformed element"); };
  std::map<std::string, models::Permission, std::less<>> byID;
  std::string_view row;
  for (const auto& item : held) {
    if (!item.is_array() || item.as_array().size() != 8) return malformed();
    const auto& a = item.as_array();
    if (!a[0].is_string() || !a[1].is_string() || !a[2].is_string() || !(a[3].is_string() || a[3].is_null())) {
      return malformed();
    }
    if (out.Positions.empty() || a[0].as_string() != row) {
      row = a[0].as_string();
      models::PositionLocalized p;
      p.Code = std::string(a[1].as_string());
      p.Name = std::string(a[2].as_string());
      if (a[3].is_string()) p.Description = std::string(a[3].as_string());
      out.Positions.push_back(std::move(p));
    }
    if (a[4].is_null()) continue;
    if (!a[4].is_string() || !a[5].is_string() || !a[6].is_string() || !a[7].is_string()) return malformed();
    auto id = ParseUUID(a[4].as_string());
    auto created = ParsePgTimestamp(a[7].as_string());
    if (!id || !created) return NewError("decode grants: malformed id or time");
    models::Permission permission{*id, std::string(a[5].as_string()), std::string(a[6].as_string()), *created};
    byID.emplace(std::string(a[4].as_string()), permission);
    out.Positions.back().Permissions.push_back(std::move(permission));
  }
  std::string_view last;
  for (const auto& id : granted) {
    if (!id.is_string()) return malformed();
    if (!out.Permissions.empty() && id.as_string() == last) continue;
    last = id.as_string();
    auto found = byID.find(last);
    if (found == byID.end()) return malformed();
    out.Permissions.push_back(found->second);
  }
  return Ok();
}

Result<models::StoreList<models::UserConsent>> readConsents(const db::Rows& rows) {
  if (rows.Size() == 0) return models::StoreList<models::UserConsent>{};
  std::vector<models::UserConsent> out;
  out.reserve(static_cast<size_t>(rows.Size()));
  for (int r = 0; r < rows.Size(); ++r) {
    models::UserConsent c;
    ASSIGN_OR_RETURN(c.ID, rows.GetUUID(r, 0));
    ASSIGN_OR_RETURN(c.UserID, rows.GetUUID(r, 1));
    ASSIGN_OR_RETURN(c.ClientID, rows.GetUUID(r, 2));
    c.ClientIdentifier = text(rows, r, 3);
    c.ClientName = text(rows, r, 4);
    std::string_view raw_scopes = rows.Text(r, 5);
    ASSIGN_OR_RETURN(c.AuthorizedAt, rows.GetTime(r, 6));
    ASSIGN_OR_RETURN(c.LastUsedAt, rows.GetOptTime(r, 7));
    ASSIGN_OR_RETURN(c.RevokedAt, rows.GetOptTime(r, 8));
    ASSIGN_OR_RETURN(c.Scopes, decodeScopes(raw_scopes));
    out.push_back(std::move(c));
  }
  return models::StoreList<models::UserConsent>{std::move(out)};
}

// How long the look at an unanswered COMMIT may take, on top of whatever the
// request had left.
constexpr std::chrono::seconds kSettleBudget{2};

SpendFate settle(db::PgPool& pool, const PendingSpend& pending) {
  switch (db::ResolveTransaction(pool, db::TxRef{pending.Xid, pending.BackendPID}, kSettleBudget)) {
    case db::TxOutcome::kCommitted:
      return SpendFate::kCommitted;
    case db::TxOutcome::kRolledBack:
      return SpendFate::kRolledBack;
    case db::TxOutcome::kUnknown:
      break;
  }
  return SpendFate::kUnknown;
}

// Spends a code or a refresh token and stores the refresh token that
// replaces it (spend_and_store, one of the statements above), both or
// neither, in one transaction whose BEGIN, family lock and statement go out
// in one round trip and its COMMIT in a second: the COMMIT leaves only once
// the transaction's identity is known. When the COMMIT goes unanswered, the
// transaction's fate is looked up at once: committed is success, rolled back
// a failure, and undecided is reported with what a later look needs.
Result<SpendResult> spendAndStore(db::PgPool& pool, const Statement& spend_and_store, const UUID& spent_id,
                                  const models::RefreshTokenRow& next) {
  db::PgParams store = refreshTokenParams(next);
  store.push_back(Param(spent_id));
  const db::StatementCall calls[] = {{kLockFamilyShared, {Param(next.GrantID)}}, {spend_and_store, std::move(store)}};
  ASSIGN_OR_RETURN(db::BegunTransaction begun, pool.BeginWith(calls));
  const db::Rows& locked = begun.rows[0];
  if (locked.Size() != 1) return Fail(NewError("token family lock: no row"));
  ASSIGN_OR_RETURN(db::TxRef ref, db::ReadTxRef(locked, 0, 1));
  if (begun.rows[1].Size() != 1) return SpendResult{SpendResult::kAlreadySpent, {}};
  db::Transaction& tx = begun.tx;
  Error committed = tx.Commit();
  if (!committed) return SpendResult{SpendResult::kStored, {}};
  if (!Is(committed, db::ErrCommitUnsure)) return Fail(committed);
  PendingSpend pending{std::move(ref.xid), ref.backend_pid};
  switch (settle(pool, pending)) {
    case SpendFate::kCommitted:
      return SpendResult{SpendResult::kStored, {}};
    case SpendFate::kRolledBack:
      return Fail(committed);
    case SpendFate::kUnknown:
      break;
  }
  return SpendResult{SpendResult::kUndecided, std::move(pending)};
}

}  // namespace

Result<models::OAuthClient> OAuthRepository::CreateOAuthClient(const models::OAuthClient& client) {
  auto rows = pool_->QueryRow(kCreateOAuthClient, newClientParams(client));
  if (!rows) return Fail(Wrap("failed to create OAuth client: ", rows.error()));
  models::OAuthClient created = client;
  auto read = [&]() -> Error {
    ASSIGN_OR_RETURN(created.ID, rows->GetUUID(0, 0));
    ASSIGN_OR_RETURN(created.IsActive, rows->GetBool(0, 1));
    ASSIGN_OR_RETURN(created.CreatedAt, rows->GetTime(0, 2));
    ASSIGN_OR_RETURN(created.UpdatedAt, rows->GetTime(0, 3));
    return Ok();
  };
  if (Error err = read()) return Fail(Wrap("failed to create OAuth client: ", err));
  return created;
}

Result<models::OAuthClient> OAuthRepository::GetOAuthClientByClientID(const std::string& client_id) {
  // An identifier with bytes that a text column refuses names no client.
  if (!IsStorableText(client_id)) return Fail(ErrNotFound);
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetOAuthClientByClientID, {Param(client_id)}));
  return readClient(rows, 0);
}

Result<models::OAuthClient> OAuthRepository::GetOAuthClientByID(const UUID& id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetOAuthClientByID, {Param(id)}));
  return readClient(rows, 0);
}

Result<TokenCaller> OAuthRepository::GetTokenCaller(const UUID& user_id, const UUID& client_id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetTokenCaller, {Param(user_id), Param(client_id)}));
  return readCaller(rows, 1 + kUserColumns);
}

Result<IntrospectionRead> OAuthRepository::ReadIntrospection(const std::string& asker_client_id, const UUID& user_id,
                                                             const UUID& client_id, const std::string& locale) {
  // An identifier with bytes that a text column refuses names no client.
  db::PgParam asker;
  if (IsStorableText(asker_client_id)) asker = asker_client_id;
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kReadIntrospection, {Param(user_id), Param(client_id),
                                                                       Param(LowerLocale(locale)), std::move(asker)}));
  constexpr int kTokenClientColumn = 4 + kUserColumns;
  IntrospectionRead out;
  if (!rows.IsNull(0, kTokenClientColumn + 1)) {
    ASSIGN_OR_RETURN(out.Asker, readClient(rows, 0, kTokenClientColumn + 1));
  }
  out.TokenClientID = rows.GetOptText(0, kTokenClientColumn);
  TokenCallerGrants& token = out.Token;
  ASSIGN_OR_RETURN(token.Caller, readCaller(rows, 3 + kUserColumns));
  if (!token.Caller.User) return out;
  ASSIGN_OR_RETURN(boost::json::array held, grantsArray(rows, 1 + kUserColumns, "positions"));
  ASSIGN_OR_RETURN(boost::json::array granted, grantsArray(rows, 2 + kUserColumns, "permissions"));
  TRY_ERR(readGrants(held, granted, token));
  return out;
}

Result<models::AuthorizationCodeRow> OAuthRepository::CreateAuthorizationCode(const models::AuthorizationCodeRow& row) {
  auto rows = pool_->QueryRow(kCreateAuthorizationCode,
                              {Param(row.CodeHash), Param(row.UserID), Param(row.ClientID), Param(row.RedirectURI),
                               Param(row.Scopes), Param(row.CodeChallenge), Param(row.CodeChallengeMethod),
                               Param(row.ExpiresAt), Param(row.ConsumedAt), Param(row.CreatedAt)});
  if (!rows) return Fail(Wrap("create authorization code: ", rows.error()));
  auto stored = readCode(*rows, 0);
  if (!stored) return Fail(Wrap("create authorization code: ", stored.error()));
  return stored;
}

Result<models::AuthorizationCodeRow> OAuthRepository::GetAuthorizationCodeByHash(const std::string& code_hash) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetAuthorizationCodeByHash, {Param(code_hash)}));
  return readCode(rows, 0);
}

Result<bool> OAuthRepository::ConsumeAuthorizationCodeByID(const UUID& id) {
  // The database evaluates "consumed_at IS NULL" under the row lock, so of
  // concurrent callers exactly one sees a changed row.
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kConsumeAuthorizationCodeByID, {Param(id)}));
  return rows.AffectedRows() == 1;
}

Result<ExchangeRead<models::AuthorizationCodeRow>> OAuthRepository::ReadCodeExchange(const std::string& client_id,
                                                                                     const std::string& code_hash) {
  if (!IsStorableText(client_id)) return ExchangeRead<models::AuthorizationCodeRow>{};
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kReadCodeExchange, {Param(client_id), Param(code_hash)}));
  return readExchange<models::AuthorizationCodeRow>(rows, kCodeColumns, readCode);
}

Result<ExchangeRead<models::RefreshTokenRow>> OAuthRepository::ReadRefreshExchange(const std::string& client_id,
                                                                                   const std::string& token_hash) {
  if (!IsStorableText(client_id)) return ExchangeRead<models::RefreshTokenRow>{};
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kReadRefreshExchange, {Param(client_id), Param(token_hash)}));
  return readExchange<models::RefreshTokenRow>(rows, kRefreshTokenColumns, readRefreshToken);
}

Result<models::RefreshTokenRow> OAuthRepository::CreateRefreshToken(const models::RefreshTokenRow& row) {
  auto rows = pool_->QueryRow(kCreateRefreshToken, refreshTokenParams(row));
  if (!rows) return Fail(Wrap("create refresh token: ", rows.error()));
  auto stored = readRefreshToken(*rows, 0);
  if (!stored) return Fail(Wrap("create refresh token: ", stored.error()));
  return stored;
}

Result<models::RefreshTokenRow> OAuthRepository::GetRefreshTokenByHash(const std::string& token_hash) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetRefreshTokenByHash, {Param(token_hash)}));
  return readRefreshToken(rows, 0);
}

Result<bool> OAuthRepository::DeleteRefreshTokenByID(const UUID& id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kDeleteRefreshTokenByID, {Param(id)}));
  return rows.AffectedRows() == 1;
}

Result<SpendResult> OAuthRepository::ExchangeAuthorizationCode(const UUID& code_id,
                                                               const models::RefreshTokenRow& first) {
  return spendAndStore(*pool_, kConsumeCodeAndStore, code_id, first);
}

Result<SpendResult> OAuthRepository::RotateRefreshToken(const UUID& spent_id, const models::RefreshTokenRow& next) {
  return spendAndStore(*pool_, kSpendRefreshTokenAndStore, spent_id, next);
}

SpendFate OAuthRepository::SettleSpend(const PendingSpend& pending) { return settle(*pool_, pending); }

Result<std::int64_t> OAuthRepository::EndGrant(const UUID& grant_id) {
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  TRY_ERR(tx.Exec(kLockFamily, {Param(grant_id)}));
  ASSIGN_OR_RETURN(db::Rows rows, tx.Query(kEndGrantRefreshTokens, {Param(grant_id)}));
  TRY_ERR(tx.Commit());
  return rows.AffectedRows();
}

Result<std::optional<FoundRefreshToken>> OAuthRepository::RevokeRefreshToken(const std::string& token_hash,
                                                                             const UUID& client_id) {
  const db::PgParams params{Param(token_hash), Param(client_id)};
  // The COMMIT goes in the batch too: a revocation whose outcome is unknown
  // is answered as a store failure and the client revokes again, which
  // changes nothing once it has taken effect.
  const db::StatementCall calls[] = {
      {kRevokeRefreshTokenLock, params}, {kRevokeRefreshTokenEnd, params}, {kCommit, {}}};
  ASSIGN_OR_RETURN(db::BegunTransaction begun, pool_->BeginWith(calls));
  const db::Rows& found = begun.rows[0];
  if (found.Size() == 0) return std::optional<FoundRefreshToken>();
  FoundRefreshToken token;
  ASSIGN_OR_RETURN(token.UserID, found.GetUUID(0, 0));
  ASSIGN_OR_RETURN(token.ClientID, found.GetUUID(0, 1));
  ASSIGN_OR_RETURN(token.GrantID, found.GetUUID(0, 2));
  return std::optional<FoundRefreshToken>(token);
}

Result<std::int64_t> OAuthRepository::EndClientGrants(const UUID& client_id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kEndClientGrants, {Param(client_id)}));
  return std::stoll(std::string(rows.Text(0, 0)));
}

Error OAuthRepository::DeleteRefreshTokensByUserID(const UUID& user_id) {
  return pool_->Exec(kDeleteRefreshTokensByUserID, {Param(user_id)});
}

Error OAuthRepository::RecordUserConsent(const UUID& user_id, const UUID& client_id, const models::ScopeList& scopes) {
  return pool_->Exec(kRecordUserConsent, {Param(user_id), Param(client_id), Param(models::EncodeScopes(scopes))});
}

Result<models::StoreList<models::UserConsent>> OAuthRepository::GetUserConsents(const UUID& user_id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kGetUserConsents, {Param(user_id)}));
  return readConsents(rows);
}

Error OAuthRepository::UpdateConsentLastUsed(const UUID& user_id, const UUID& client_id) {
  return pool_->Exec(kUpdateConsentLastUsed, {Param(user_id), Param(client_id)});
}

Error OAuthRepository::UpdateConsentsLastUsed(std::span<const ConsentUse> uses) {
  if (uses.empty()) return Ok();
  // Array literals of values that need no quoting: UUIDs and RFC 3339 times.
  std::string users, clients, times;
  for (const ConsentUse& use : uses) {
    const char sep = users.empty() ? '{' : ',';
    users.append(1, sep).append(ToString(use.user_id));
    clients.append(1, sep).append(ToString(use.client_id));
    times.append(1, sep).append(FormatRFC3339(use.at));
  }
  for (std::string* list : {&users, &clients, &times}) list->push_back('}');
  return pool_->Exec(kUpdateConsentsLastUsed, {users, clients, times});
}

Result<models::StoreList<models::UserConsent>> OAuthRepository::GetUserConsentsByClientID(const UUID& user_id,
                                                                                          const UUID& client_id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kGetUserConsentsByClientID, {Param(user_id), Param(client_id)}));
  return readConsents(rows);
}

Error OAuthRepository::RevokeConsent(const UUID& user_id, const UUID& client_id,
                                     const std::optional<UUID>& revoked_by) {
  // The transaction rolls back in its destructor on every early return.
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  TRY_ERR(tx.Exec(kRevokeConsent, {Param(user_id), Param(client_id), Param(revoked_by)}));
  TRY_ERR(tx.Exec(kDeletePairRefreshTokens, {Param(user_id), Param(client_id)}));
  return tx.Commit();
}

Error OAuthRepository::UpsertClient(const models::OAuthClient& client) {
  return pool_->Exec(kUpsertClient, clientParams(client));
}

Result<models::StoreList<models::OAuthClient>> OAuthRepository::ListClients() {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kListClients, {}));
  if (rows.Size() == 0) return models::StoreList<models::OAuthClient>{};
  std::vector<models::OAuthClient> out;
  out.reserve(static_cast<size_t>(rows.Size()));
  for (int r = 0; r < rows.Size(); ++r) {
    ASSIGN_OR_RETURN(models::OAuthClient c, readClient(rows, r));
    out.push_back(std::move(c));
  }
  return models::StoreList<models::OAuthClient>{std::move(out)};
}

Result<models::OAuthClient> OAuthRepository::GetAnyClientByClientID(const std::string& client_id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetAnyClientByClientID, {Param(client_id)}));
  return readClient(rows, 0);
}

Result<models::OAuthClient> OAuthRepository::UpdateClient(const models::OAuthClient& c) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      pool_->QueryRow(
          kUpdateClient,
          {Param(c.ClientID), Param(c.Name), Param(c.RedirectURIs), Param(c.GrantTypes), Param(c.Scopes),
           Param(c.Trusted), Param(c.IsActive), Param(c.IDTokenSignedResponseAlg), Param(c.PostLogoutRedirectURIs),
           Param(c.BackchannelLogoutURI), Param(c.TokenEndpointAuthMethod), Param(c.JWKS), Param(c.Registration)}));
  return readClient(rows, 0);
}

Error OAuthRepository::SetClientSecret(const std::string& client_id, const std::string& stored_secret) {
  return ErrorOf(pool_->QueryRow(kSetClientSecret, {Param(client_id), Param(stored_secret)}));
}

Error OAuthRepository::DeleteClient(const std::string& client_id) {
  return ErrorOf(pool_->QueryRow(kDeleteClient, {Param(client_id)}));
}

Error OAuthRepository::CreateRegistrationToken(const std::string& token_hash, std::optional<int> uses,
                                               std::optional<Time> expires_at) {
  std::optional<std::string> left;
  if (uses) left = std::to_string(*uses);
  return pool_->Exec(kCreateRegistrationToken, {Param(token_hash), Param(left), Param(expires_at)});
}

Result<bool> OAuthRepository::SpendRegistrationToken(const std::string& token_hash) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kSpendRegistrationToken, {Param(token_hash)}));
  return rows.Size() > 0;
}

std::shared_ptr<OAuthRepository> NewOAuthRepository(std::shared_ptr<db::PgPool> pool) {
  return std::make_shared<OAuthRepository>(std::move(pool));
}

}  // namespace latchkey::repositories
