// The account changes that go by mail: single-use tokens for password reset
// and address verification, stored only as digests (one of each purpose per
// account: a new one replaces the old), and the changes they allow, each
// written in one transaction together with its outbox messages, so that a
// mail exists exactly when its change does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pg.h"
#include "models/records.h"
#include "repositories/outbox_repository.h"
#include "util/error.h"

namespace latchkey::repositories {

// What an account token lets its holder do.
inline constexpr const char* kPurposePasswordReset = "password_reset";
inline constexpr const char* kPurposeVerifyEmail = "verify_email";

struct AccountToken {
  UUID UserID{};
  std::string Email;  // the address it was sent to (for verification: the one it verifies)
};

class AccountRepository {
 public:
  explicit AccountRepository(std::shared_ptr<db::PgPool> pool) : pool_(std::move(pool)) {}

  // Stores the token of purpose for the account user_id with its mail, in
  // one statement. A user id that names no account stores neither, by the
  // same statement and round trip.
  [[nodiscard]] Error StoreToken(const char* purpose, const std::string& token_hash, const UUID& user_id,
                                 const std::string& email, std::chrono::milliseconds ttl, const OutboxMessage& mail);
  // The unexpired token of purpose; ErrNotFound otherwise.
  Result<AccountToken> FindToken(const char* purpose, const std::string& token_hash);

  // Registration with its verification mail: the account (IsAlreadyExists
  // when an account has the address in any case), the token and the mail.
  Result<models::User> CreateUserWithToken(const models::User& user, const std::string& token_hash,
                                           std::chrono::milliseconds ttl, const OutboxMessage& mail);

  // Spends user's reset token (ErrNotFound when it was spent, replaced or
  // expired meanwhile), sets the password hash, deletes the user's refresh
  // tokens (every token family ends) and writes the notice.
  [[nodiscard]] Error ResetPassword(const std::string& token_hash, const UUID& user_id,
                                    const std::string& password_hash, const OutboxMessage& notice);
  // Sets the password hash, drops a waiting reset token and writes the
  // notice when there is one.
  [[nodiscard]] Error ChangePassword(const UUID& user_id, const std::string& password_hash,
                                     const std::optional<OutboxMessage>& notice);
  // The clients whose access tokens the user may hold: those of its codes
  // and refresh tokens.
  Result<std::vector<UUID>> AccessClients(const UUID& user_id);

  // Spends user's verification token: its address becomes the account's
  // address, verified now (IsAlreadyExists when another account holds it
  // in any case meanwhile; ErrNotFound for a spent or expired token). The
  // updated account.
  Result<models::User> VerifyEmail(const std::string& token_hash, const UUID& user_id);

  // A change of address waiting for its verification: the token for
  // new_email and both mails (the link to the new address, the notice to
  // the old one). IsAlreadyExists when another account holds new_email in
  // any case.
  [[nodiscard]] Error RequestEmailChange(const UUID& user_id, const std::string& new_email,
                                         const std::string& token_hash, std::chrono::milliseconds ttl,
                                         const OutboxMessage& verify, const OutboxMessage& notice);

 private:
  std::shared_ptr<db::PgPool> pool_;
};

}  // namespace latchkey::repositories
