/*
 * Stores mailed tokens, carries out the account changes they allow, and queues the mails that go
 * with them. An account has at most one token per purpose, so storing a new one replaces the old.
 * FindToken only looks a token up and yields the user id that ResetPassword and VerifyEmail take
 * beside the hash; those two spend the token by deleting it. Methods with several writes run them
 * in one transaction and return at the first error, before Commit, so a change, its token and its
 * mail are kept together or not at all.
 */
#include "repositories/account_repository.h"

#include <string>

#include "repositories/errors.h"
#include "repositories/user_repository.h"

namespace latchkey::repositories {
namespace {

using db::Param;
using db::PgParams;
using db::Statement;

// The token and its mail in one statement: for an id that names no account
// the SELECT yields no row, and neither is written.
constexpr Statement kStoreToken{
    "account_tokens_store",
    "WITH t AS (INSERT INTO account_tokens (token_hash, purpose, user_id, email, expires_at) "
    "SELECT $1, $2, id, $4, now() + $5::bigint * interval '1 millisecond' FROM users WHERE id = $3 "
    "ON CONFLICT (user_id, purpose) DO UPDATE SET token_hash = EXCLUDED.token_hash, email = EXCLUDED.email, "
    "expires_at = EXCLUDED.expires_at, created_at = now() RETURNING 1) "
    "INSERT INTO outbox (id, kind, payload) SELECT $6, $7, $8 FROM t"};

// The token half of kStoreToken, for transactions that insert the mail themselves. It takes the
// user id as given instead of selecting it from users. On conflict the new hash overwrites the
// old, so an earlier link for the same purpose stops matching.
constexpr Statement kUpsertToken{
    "account_tokens_upsert",
    "INSERT INTO account_tokens (token_hash, purpose, user_id, email, expires_at) "
    "VALUES ($1, $2, $3, $4, now() + $5::bigint * interval '1 millisecond') "
    "ON CONFLICT (user_id, purpose) DO UPDATE SET token_hash = EXCLUDED.token_hash, email = EXCLUDED.email, "
    "expires_at = EXCLUDED.expires_at, created_at = now()"};

// Expiry is compared with the database's now(), the same clock that set it, so the application's
// clock plays no part.
constexpr Statement kFindToken{"account_tokens_find",
                               "SELECT user_id, email FROM account_tokens WHERE token_hash = $1 AND purpose = $2 "
                               "AND expires_at > now()"};

// Checking and spending are one DELETE, so when two requests bring the same token, only one can
// get the row and commit. The user id must match as well as the hash.
constexpr Statement kSpendToken{"account_tokens_spend",
                                "DELETE FROM account_tokens WHERE token_hash = $1 AND purpose = $2 AND user_id = $3 "
                                "AND expires_at > now() RETURNING email"};

constexpr Statement kDropResetToken{"account_tokens_drop_reset",
                                    "DELETE FROM account_tokens WHERE user_id = $1 AND purpose = 'password_reset'"};

constexpr Statement kSetPassword{"account_set_password",
                                 "UPDATE users SET password_hash = $2, updated_at = now() WHERE id = $1"};

constexpr Statement kEndFamilies{"account_end_families", "DELETE FROM refresh_tokens WHERE user_id = $1"};

// UNION removes duplicates, so a client holding both a code and refresh tokens comes back once.
// Expired, spent and consumed rows count too, as nothing filters them out.
constexpr Statement kAccessClients{"account_access_clients",
                                   "SELECT client_id FROM refresh_tokens WHERE user_id = $1 "
                                   "UNION SELECT client_id FROM authorization_codes WHERE user_id = $1"};

// Sets the address and its verified time together, so the mark belongs to this address.
// ReadUserColumns reads the returned row, so keep the column list in step with it.
constexpr Statement kSetVerifiedEmail{
    "account_set_verified_email",
    "UPDATE users SET email = $2, email_verified_at = now(), updated_at = now() WHERE id = $1 "
    "RETURNING id, email, password_hash, first_name, second_name, birth_date, sex, is_admin, created_at, "
    "updated_at, email_verified_at"};

// The values for $1 to $5, in the order kStoreToken and kUpsertToken share. The lifetime travels
// as decimal milliseconds, which the SQL casts to bigint: 15 minutes is sent as "900000".
PgParams tokenParams(const char* purpose, const std::string& token_hash, const UUID& user_id, const std::string& email,
                     std::chrono::milliseconds ttl) {
  return {Param(token_hash), Param(std::string(purpose)), Param(user_id), Param(email),
          Param(std::to_string(ttl.count()))};
}

}  // namespace

Error AccountRepository::StoreToken(const char* purpose, const std::string& token_hash, const UUID& user_id,
                                    const std::string& email, std::chrono::milliseconds ttl,
                                    const OutboxMessage& mail) {
  PgParams params = tokenParams(purpose, token_hash, user_id, email, ttl);
  // These become $6, $7 and $8 of kStoreToken, so they must follow the five token values in this
  // order.
  params.push_back(Param(mail.ID));
  params.push_back(Param(mail.Kind));
  params.push_back(Param(mail.Payload));
  return pool_->Exec(kStoreToken, params);
}

Result<AccountToken> AccountRepository::FindToken(const char* purpose, const std::string& token_hash) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kFindToken, {Param(token_hash), Param(std::string(purpose))}));
  AccountToken token;
  // Row 0 is read without a size check, which relies on QueryRow returning an error when no token
  // matches.
  ASSIGN_OR_RETURN(token.UserID, rows.GetUUID(0, 0));
  token.Email = std::string(rows.Text(0, 1));
  return token;
}

Result<models::User> AccountRepository::CreateUserWithToken(const models::User& user, const std::string& token_hash,
                                                            std::chrono::milliseconds ttl, const OutboxMessage& mail) {
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  TRY_ERR(ReserveEmail(tx, user.Email));
  ASSIGN_OR_RETURN(models::User created, InsertUser(tx, user));
  // Has to follow InsertUser, since the token row needs the id of the created account.
  TRY_ERR(tx.Exec(kUpsertToken, tokenParams(kPurposeVerifyEmail, token_hash, created.ID, created.Email, ttl)));
  TRY_ERR(InsertOutboxMessage(tx, mail));
  TRY_ERR(tx.Commit());
  return created;
}

Error AccountRepository::ResetPassword(const std::string& token_hash, const UUID& user_id,
                                       const std::string& password_hash, const OutboxMessage& notice) {
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  // Spending comes first, so an unknown, expired or already used token ends the reset before the
  // password is touched. The returned address isn't needed; only the error counts.
  TRY_ERR(ErrorOf(
      tx.QueryRow(kSpendToken, {Param(token_hash), Param(std::string(kPurposePasswordReset)), Param(user_id)})));
  TRY_ERR(tx.Exec(kSetPassword, {Param(user_id), Param(password_hash)}));
  // Removes the user's refresh tokens for all clients. ChangePassword has no such step and leaves
  // them in place.
  TRY_ERR(tx.Exec(kEndFamilies, {Param(user_id)}));
  TRY_ERR(InsertOutboxMessage(tx, notice));
  return tx.Commit();
}

Error AccountRepository::ChangePassword(const UUID& user_id, const std::string& password_hash,
                                        const std::optional<OutboxMessage>& notice) {
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  TRY_ERR(tx.Exec(kSetPassword, {Param(user_id), Param(password_hash)}));
  // Drops a reset token still pending, so a link mailed before this change can't replace the new
  // password. ResetPassword needs no such step, as it has just spent the only one.
  TRY_ERR(tx.Exec(kDropResetToken, {Param(user_id)}));
  if (notice) TRY_ERR(InsertOutboxMessage(tx, *notice));
  return tx.Commit();
}

// Call this before ResetPassword if its result is needed there: once the refresh tokens are
// deleted, only clients with an authorization code would still be found. No rows give an empty
// vector, not an error.
Result<std::vector<UUID>> AccountRepository::AccessClients(const UUID& user_id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->Query(kAccessClients, {Param(user_id)}));
  std::vector<UUID> clients;
  for (int i = 0; i < rows.Size(); ++i) {
    ASSIGN_OR_RETURN(UUID id, rows.GetUUID(i, 0));
    clients.push_back(id);
  }
  return clients;
}

Result<models::User> AccountRepository::VerifyEmail(const std::string& token_hash, const UUID& user_id) {
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  ASSIGN_OR_RETURN(db::Rows spent, tx.QueryRow(kSpendToken, {Param(token_hash), Param(std::string(kPurposeVerifyEmail)),
                                                             Param(user_id)}));
  // The address comes from the token row, not from users. That lets one method serve both a new
  // account and a requested change, where the two differ.
  const std::string email(spent.Text(0, 0));
  // Reserved again although RequestEmailChange did so already, because that transaction ended long
  // before the link is used and another account may have taken the address since.
  TRY_ERR(ReserveEmail(tx, email, user_id));
  ASSIGN_OR_RETURN(db::Rows rows, tx.QueryRow(kSetVerifiedEmail, {Param(user_id), Param(email)}));
  ASSIGN_OR_RETURN(models::User user, ReadUserColumns(rows, 0, 0));
  TRY_ERR(tx.Commit());
  return user;
}

// Leaves users.email as it is: the new address waits in the token row until VerifyEmail copies it
// over. A second request overwrites that row, so only the latest address can still be confirmed.
Error AccountRepository::RequestEmailChange(const UUID& user_id, const std::string& new_email,
                                            const std::string& token_hash, std::chrono::milliseconds ttl,
                                            const OutboxMessage& verify, const OutboxMessage& notice) {
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  TRY_ERR(ReserveEmail(tx, new_email, user_id));
  TRY_ERR(tx.Exec(kUpsertToken, tokenParams(kPurposeVerifyEmail, token_hash, user_id, new_email, ttl)));
  TRY_ERR(InsertOutboxMessage(tx, verify));
  TRY_ERR(InsertOutboxMessage(tx, notice));
  return tx.Commit();
}

}  // namespace latchkey::repositories
