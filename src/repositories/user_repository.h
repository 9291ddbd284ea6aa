// The PostgreSQL store of accounts: one statement per operation on the shared
// pool; it neither hashes passwords nor checks field values. A single-row
// read that finds nothing fails with ErrNotFound (repositories/errors.h).
#pragma once

#include <memory>

#include "db/pg.h"
#include "models/records.h"
#include "repositories/errors.h"
#include "util/error.h"

namespace latchkey::repositories {

// Addresses are compared without case: an account is found by its exact
// address, else by the one address that equals it in lower case (several
// accounts that differ only in case, from before this rule, are each found
// only by their exact address). A new account whose address equals an
// existing one in lower case is refused as a duplicate (IsAlreadyExists).
class UserRepo {
 public:
  virtual ~UserRepo() = default;
  // False also when the statement fails.
  virtual bool IsUserExistsByEmail(const std::string& email) = 0;
  virtual Result<models::User> CreateUser(const models::User& user) = 0;  // "create user: %w"
  virtual Result<models::User> UpdateUser(const models::User& user) = 0;  // "update user: %w"
  [[nodiscard]] virtual Error DeleteUser(const UUID& id) = 0;
  virtual Result<models::User> GetUserByEmail(const std::string& email) = 0;
  virtual Result<models::User> GetUserByID(const UUID& id) = 0;
  // Sets or clears the administrator flag of the account with the e-mail and
  // returns its id; ErrNotFound when there is none.
  virtual Result<UUID> SetUserAdmin(const std::string& email, bool is_admin) = 0;
  // Replaces the password hash of the account with the e-mail and returns its
  // id; db::ErrNoRows when there is none.
  virtual Result<UUID> SetUserPassword(const std::string& email, const std::string& password_hash) = 0;
  // How many lower-cased addresses more than one account holds.
  virtual Result<long long> CountCaseDuplicates() = 0;
};

// The user whose columns (id, email, password_hash, first_name,
// second_name, birth_date, sex, is_admin, created_at, updated_at,
// email_verified_at) start at column first of row.
inline constexpr int kUserColumns = 11;
Result<models::User> ReadUserColumns(const db::Rows& rows, int row, int first);

class UserRepository final : public UserRepo {
 public:
  explicit UserRepository(std::shared_ptr<db::PgPool> pool) : pool_(std::move(pool)) {}
  bool IsUserExistsByEmail(const std::string& email) override;
  Result<models::User> CreateUser(const models::User& user) override;
  Result<models::User> UpdateUser(const models::User& user) override;
  [[nodiscard]] Error DeleteUser(const UUID& id) override;
  Result<models::User> GetUserByEmail(const std::string& email) override;
  Result<models::User> GetUserByID(const UUID& id) override;
  Result<UUID> SetUserAdmin(const std::string& email, bool is_admin) override;
  Result<UUID> SetUserPassword(const std::string& email, const std::string& password_hash) override;
  Result<long long> CountCaseDuplicates() override;

 private:
  std::shared_ptr<db::PgPool> pool_;
};

// Inside tx: waits until no other transaction is giving an account the
// lower-cased address, then fails with an error that IsAlreadyExists
// recognises when an account other than except holds it already.
[[nodiscard]] Error ReserveEmail(db::Transaction& tx, const std::string& email, const UUID& except = NilUUID());
// Inside tx: creates the account (after ReserveEmail).
Result<models::User> InsertUser(db::Transaction& tx, const models::User& user);

std::shared_ptr<UserRepository> NewUserRepository(std::shared_ptr<db::PgPool> pool);

}  // namespace latchkey::repositories
