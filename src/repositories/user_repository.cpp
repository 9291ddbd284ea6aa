/*
 * Runs named SQL statements on the users table and turns their rows into models::User records.
 * Creating an account needs a transaction: ReserveEmail locks the lower-cased address and looks
 * for another holder, InsertUser adds the row, and the lock lasts until the transaction ends. The
 * other UserRepository operations are one statement each on the pool. ReserveEmail and InsertUser
 * work in the caller's transaction, so further writes can share it. The user selects and
 * ReadUserColumns must agree on the column order.
 */
#include "repositories/user_repository.h"

#include <utility>

#include "util/text.h"

namespace latchkey::repositories {
namespace {

using db::Param;
using db::Statement;

// Counts any match in lower case, even where the lookup by e-mail picks nobody. With "Ann@x" and
// "ann@x" stored, "ANN@x" exists here, but the pick finds two rows, neither exact, and returns
// none.
constexpr Statement kIsUserExistsByEmail{"users_exists_by_email",
                                         "SELECT EXISTS(SELECT 1 FROM users WHERE lower(email) = lower($1))"};

// The account that the address $1 names: the exact one, else the only one
// equal in lower case (none when several are).
#define LK_PICK_BY_EMAIL                                                                   \
  "WITH m AS (SELECT id, email = $1 AS exact FROM users WHERE lower(email) = lower($1)), " \
  "picked AS (SELECT id FROM m WHERE exact UNION ALL SELECT id FROM m WHERE NOT EXISTS "   \
  "(SELECT 1 FROM m WHERE exact) AND (SELECT count(*) FROM m) = 1) "

// ReadUserColumns reads these by position, id at 0 to email_verified_at at 10, so a new or moved
// column must change there and in kUserColumns too. The space at the end keeps the last name apart
// from FROM.
#define LK_USER_COLUMNS                                                                                    \
  "id, email, password_hash, first_name, second_name, birth_date, sex, is_admin, created_at, updated_at, " \
  "email_verified_at "

// Account creations of one lower-cased address take turns. The check is a
// statement of its own: a statement sees the rows committed before it began,
// and this one must begin after the lock is held.
constexpr Statement kLockEmail{"users_lock_email",
                               "SELECT pg_advisory_xact_lock(hashtextextended(lower($1), 7809649658419422587))"};

// Leaving out $2 lets an account take its own address again in another case.
constexpr Statement kEmailTakenByOther{
    "users_email_taken_by_other", "SELECT EXISTS(SELECT 1 FROM users WHERE lower(email) = lower($1) AND id <> $2)"};

// Counts addresses, not accounts: "Ann@x", "ann@x", "ANN@x" and "bob@x" give 1.
constexpr Statement kCountCaseDuplicates{
    "users_count_case_duplicates",
    "SELECT count(*) FROM (SELECT 1 FROM users GROUP BY lower(email) HAVING count(*) > 1) AS pairs"};

// Returns the columns the database fills by itself; InsertUser reads them by position, 0 to 3.
constexpr Statement kCreateUser{"users_create",
                                "INSERT INTO users (email, password_hash, first_name, second_name, birth_date, sex) "
                                "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id, is_admin, created_at, updated_at"};

// Leaves email, is_admin and email_verified_at alone, so a changed value of these in the record is
// not stored.
constexpr Statement kUpdateUser{
    "users_update",
    "UPDATE users SET first_name = $1, second_name = $2, birth_date = $3, sex = $4, password_hash = $5, "
    "updated_at = now() WHERE id = $6 RETURNING updated_at"};

constexpr Statement kDeleteUser{"users_delete", "DELETE FROM users WHERE id = $1"};

// When nothing is picked the subselect is null, and id = NULL matches no row, so an ambiguous
// address reads as not found.
constexpr Statement kGetUserByEmail{
    "users_get_by_email", LK_PICK_BY_EMAIL "SELECT " LK_USER_COLUMNS "FROM users WHERE id = (SELECT id FROM picked)"};

constexpr Statement kGetUserByID{"users_get_by_id", "SELECT " LK_USER_COLUMNS "FROM users WHERE id = $1"};

// The pick uses $1, so the new value is $2. RETURNING gives no row when no account was picked,
// which is how the caller learns of it.
constexpr Statement kSetUserAdmin{"users_set_admin", LK_PICK_BY_EMAIL
                                  "UPDATE users SET is_admin = $2, updated_at = now() "
                                  "WHERE id = (SELECT id FROM picked) RETURNING id"};
constexpr Statement kSetUserPassword{"users_set_password", LK_PICK_BY_EMAIL
                                     "UPDATE users SET password_hash = $2, updated_at = now() "
                                     "WHERE id = (SELECT id FROM picked) RETURNING id"};

#undef LK_PICK_BY_EMAIL
#undef LK_USER_COLUMNS

// Reads the columns of the user selects, in record order.
Result<models::User> readUser(const db::Rows& rows, int row) { return ReadUserColumns(rows, row, 0); }

Result<models::User> createUser(db::PgPool& pool, const models::User& user) {
  ASSIGN_OR_RETURN(db::Transaction tx, pool.Begin());
  // Must share the transaction with the insert: a second creation of the same address waits here
  // until the first has committed, then sees its row.
  TRY_ERR(ReserveEmail(tx, user.Email));
  ASSIGN_OR_RETURN(models::User created, InsertUser(tx, user));
  TRY_ERR(tx.Commit());
  return created;
}

Result<models::User> updateUser(db::PgPool& pool, const models::User& user) {
  ASSIGN_OR_RETURN(db::Rows rows,
                   pool.QueryRow(kUpdateUser, {Param(user.FirstName), Param(user.SecondName), Param(user.BirthDate),
                                               Param(user.Sex), Param(user.PasswordHash), Param(user.ID)}));
  // The result is the caller's record with a fresh UpdatedAt; its other fields are not read back
  // from the table.
  models::User updated = user;
  ASSIGN_OR_RETURN(updated.UpdatedAt, rows.GetTime(0, 0));
  return updated;
}

}  // namespace

// The advisory lock ends with the transaction, so the caller must write the address in this same
// tx. Two addresses with the same hash merely wait for each other, since the check compares the
// addresses themselves.
Error ReserveEmail(db::Transaction& tx, const std::string& email, const UUID& except) {
  TRY_ERR(tx.Exec(kLockEmail, {Param(email)}));
  ASSIGN_OR_RETURN(db::Rows rows, tx.QueryRow(kEmailTakenByOther, {Param(email), Param(except)}));
  ASSIGN_OR_RETURN(bool taken, rows.GetBool(0, 0));
  if (taken) return ErrDuplicate;
  return Ok();
}

Result<models::User> InsertUser(db::Transaction& tx, const models::User& user) {
  ASSIGN_OR_RETURN(db::Rows rows,
                   tx.QueryRow(kCreateUser, {Param(user.Email), Param(user.PasswordHash), Param(user.FirstName),
                                             Param(user.SecondName), Param(user.BirthDate), Param(user.Sex)}));
  models::User created = user;
  ASSIGN_OR_RETURN(created.ID, rows.GetUUID(0, 0));
  ASSIGN_OR_RETURN(created.IsAdmin, rows.GetBool(0, 1));
  ASSIGN_OR_RETURN(created.CreatedAt, rows.GetTime(0, 2));
  ASSIGN_OR_RETURN(created.UpdatedAt, rows.GetTime(0, 3));
  // The insert stores no verification time, so one carried in by the caller's record must not show
  // up in the result.
  created.EmailVerifiedAt.reset();
  return created;
}

// Positions count from first, so a joined select can put other columns ahead: with first = 3, id
// is column 3 and email_verified_at column 13.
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
  ASSIGN_OR_RETURN(u.EmailVerifiedAt, rows.GetOptTime(row, first + 10));
  return u;
}

bool UserRepository::IsUserExistsByEmail(const std::string& email) {
  auto rows = pool_->QueryRow(kIsUserExistsByEmail, {Param(email)});
  // False is no proof that the address is free; CreateUser checks again under the lock.
  if (!rows) return false;
  auto exists = rows->GetBool(0, 0);
  return exists.value_or(false);
}

Result<models::User> UserRepository::CreateUser(const models::User& user) {
  auto created = createUser(*pool_, user);
  // Service::Register tests this error with IsAlreadyExists, so the wrapping has to keep the cause
  // recognisable.
  if (!created) return Fail(Wrap("create user: ", created.error()));
  return created;
}

Result<models::User> UserRepository::UpdateUser(const models::User& user) {
  auto updated = updateUser(*pool_, user);
  if (!updated) return Fail(Wrap("update user: ", updated.error()));
  return updated;
}

Error UserRepository::DeleteUser(const UUID& id) {
  // The statement returns no rows, hence Query and not QueryRow. Deleting an id that does not
  // exist also ends in Ok.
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

Result<long long> UserRepository::CountCaseDuplicates() {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kCountCaseDuplicates, {}));
  // count(*) yields one row of plain digits, 0 when there are no duplicates, so the conversion has
  // a number to read.
  return std::stoll(std::string(rows.Text(0, 0)));
}

std::shared_ptr<UserRepository> NewUserRepository(std::shared_ptr<db::PgPool> pool) {
  return std::make_shared<UserRepository>(std::move(pool));
}

}  // namespace latchkey::repositories
