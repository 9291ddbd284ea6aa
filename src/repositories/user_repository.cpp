#include "repositories/user_repository.h"

#include <utility>

#include "util/text.h"

namespace latchkey::repositories {
namespace {

using db::Param;
using db::Statement;

constexpr Statement kIsUserExistsByEmail{"users_exists_by_email",
                                         "SELECT EXISTS(SELECT 1 FROM users WHERE email = $1)"};

constexpr Statement kCreateUser{"users_create",
                                "INSERT INTO users (email, password_hash, first_name, second_name, birth_date, sex) "
                                "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id, is_admin, created_at, updated_at"};

constexpr Statement kUpdateUser{
    "users_update",
    "UPDATE users SET first_name = $1, second_name = $2, birth_date = $3, sex = $4, password_hash = $5, "
    "updated_at = now() WHERE id = $6 RETURNING updated_at"};

constexpr Statement kDeleteUser{"users_delete", "DELETE FROM users WHERE id = $1"};

constexpr Statement kGetUserByEmail{
    "users_get_by_email",
    "SELECT id, email, password_hash, first_name, second_name, birth_date, sex, is_admin, created_at, updated_at "
    "FROM users WHERE email = $1"};

constexpr Statement kGetUserByID{
    "users_get_by_id",
    "SELECT id, email, password_hash, first_name, second_name, birth_date, sex, is_admin, created_at, updated_at "
    "FROM users WHERE id = $1"};

constexpr Statement kSetUserAdmin{"users_set_admin",
                                  "UPDATE users SET is_admin = $2, updated_at = now() WHERE email = $1 RETURNING id"};
constexpr Statement kSetUserPassword{
    "users_set_password", "UPDATE users SET password_hash = $2, updated_at = now() WHERE email = $1 RETURNING id"};

// Reads the ten columns of the user selects, in record order.
Result<models::User> readUser(const db::Rows& rows, int row) { return ReadUserColumns(rows, row, 0); }

Result<models::User> createUser(db::PgPool& pool, const models::User& user) {
  ASSIGN_OR_RETURN(db::Rows rows,
                   pool.QueryRow(kCreateUser, {Param(user.Email), Param(user.PasswordHash), Param(user.FirstName),
                                               Param(user.SecondName), Param(user.BirthDate), Param(user.Sex)}));
  models::User created = user;
  ASSIGN_OR_RETURN(created.ID, rows.GetUUID(0, 0));
  ASSIGN_OR_RETURN(created.IsAdmin, rows.GetBool(0, 1));
  ASSIGN_OR_RETURN(created.CreatedAt, rows.GetTime(0, 2));
  ASSIGN_OR_RETURN(created.UpdatedAt, rows.GetTime(0, 3));
  return created;
}

Result<models::User> updateUser(db::PgPool& pool, const models::User& user) {
  ASSIGN_OR_RETURN(db::Rows rows,
                   pool.QueryRow(kUpdateUser, {Param(user.FirstName), Param(user.SecondName), Param(user.BirthDate),
                                               Param(user.Sex), Param(user.PasswordHash), Param(user.ID)}));
  models::User updated = user;
  ASSIGN_OR_RETURN(updated.UpdatedAt, rows.GetTime(0, 0));
  return updated;
}

}  // namespace

Result<models::User> ReadUserColumns(const db::Rows& rows, int row, int first) {
  models::User u;
  ASSIGN_OR_RETURN(u.ID, rows.GetUUID(row, first));
  u.Email = std::string(rows.Text(row, first + 1));
  u.PasswordHash = std::string(rows.Text(row, first + 2));
  u.FirstName = std::string(rows.Text(row, first + 3));
  u.SecondName = std::string(rows.Text(row, first + 4));
  ASSIGN_OR_RETURN(u.BirthDate, rows.GetOptTime(row, first + 5));
  u.Sex = std::string(rows.Text(row, first + 6));
  ASSIGN_OR_RETURN(u.IsAdmin, rows.GetBool(row, first + 7));
  ASSIGN_OR_RETURN(u.CreatedAt, rows.GetTime(row, first + 8));
  ASSIGN_OR_RETURN(u.UpdatedAt, rows.GetTime(row, first + 9));
  return u;
}

bool UserRepository::IsUserExistsByEmail(const std::string& email) {
  auto rows = pool_->QueryRow(kIsUserExistsByEmail, {Param(email)});
  if (!rows) return false;
  auto exists = rows->GetBool(0, 0);
  return exists.value_or(false);
}

Result<models::User> UserRepository::CreateUser(const models::User& user) {
  auto created = createUser(*pool_, user);
  if (!created) return Fail(Wrap("create user: ", created.error()));
  return created;
}

Result<models::User> UserRepository::UpdateUser(const models::User& user) {
  auto updated = updateUser(*pool_, user);
  if (!updated) return Fail(Wrap("update user: ", updated.error()));
  return updated;
}

Error UserRepository::DeleteUser(const UUID& id) {
  auto rows = pool_->Query(kDeleteUser, {Param(id)});
  if (!rows) return rows.error();
  return Ok();
}

Result<models::User> UserRepository::GetUserByEmail(const std::string& email) {
  // No stored e-mail holds bytes that a text column refuses.
  if (!IsStorableText(email)) return Fail(ErrNotFound);
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetUserByEmail, {Param(email)}));
  return readUser(rows, 0);
}

Result<models::User> UserRepository::GetUserByID(const UUID& id) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetUserByID, {Param(id)}));
  return readUser(rows, 0);
}

Result<UUID> UserRepository::SetUserAdmin(const std::string& email, bool is_admin) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kSetUserAdmin, {Param(email), Param(is_admin)}));
  return rows.GetUUID(0, 0);
}

Result<UUID> UserRepository::SetUserPassword(const std::string& email, const std::string& password_hash) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kSetUserPassword, {Param(email), Param(password_hash)}));
  return rows.GetUUID(0, 0);
}

std::shared_ptr<UserRepository> NewUserRepository(std::shared_ptr<db::PgPool> pool) {
  return std::make_shared<UserRepository>(std::move(pool));
}

}  // namespace latchkey::repositories
