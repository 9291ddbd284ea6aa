#include <utility>

#include "models/api_error.h"
#include "repositories/errors.h"
#include "services/audit.h"
#include "services/helpers.h"
#include "services/service.h"

namespace latchkey::services {

Result<models::User> Service::GetUserByID(const UUID& id) { return users_->GetUserByID(id); }

Result<boost::json::object> Service::UserInfo(const std::string& accessToken) {
  ASSIGN_OR_RETURN(TokenInfo info, ValidateAccessToken(accessToken));
  if (!WantsOpenID(info.Scopes)) return Fail(models::ErrInsufficientScope);
  auto user = users_->GetUserByID(info.UserID);
  if (!user) {
    if (Is(user.error(), repositories::ErrNotFound)) return Fail(models::ErrUnauthorized);
    return Fail(models::Internal(user.error()));
  }
  return UserClaims(*user, info.Scopes);
}

Result<models::User> Service::Register(const models::UserRegisterInput& input,
                                       const std::function<Result<models::User>(const models::User&)>& create) {
  // The password is checked first, so a bad one is refused whatever the e-mail.
  ASSIGN_OR_RETURN(std::string hash, HashNewPassword(input.Password));
  if (users_->IsUserExistsByEmail(input.Email)) return Fail(models::ErrAlreadyExists);

  models::User user;
  user.Email = input.Email;
  user.PasswordHash = std::move(hash);
  user.FirstName = input.FirstName;
  user.SecondName = input.SecondName;
  user.BirthDate = input.BirthDate;
  user.Sex = input.Sex;
  auto created = create ? create(user) : users_->CreateUser(user);
  // The same address in another case, or a registration of it that ran at
  // the same moment: a duplicate, not a failure of the store.
  if (!created && repositories::IsAlreadyExists(created.error())) return Fail(models::ErrAlreadyExists);
  return created;
}

Result<models::User> Service::UpdateProfile(const UUID& userID, const models::UserUpdateInput& input) {
  auto loaded = users_->GetUserByID(userID);
  if (!loaded) return Fail(models::ErrNotFound);
  models::User user = std::move(*loaded);

  if (!input.FirstName.empty()) user.FirstName = input.FirstName;
  if (!input.SecondName.empty()) user.SecondName = input.SecondName;
  if (!input.Sex.empty()) user.Sex = input.Sex;
  // Absent and null both keep the stored date: a birth date can be changed
  // but not cleared.
  if (input.BirthDate) user.BirthDate = input.BirthDate;
  if (!input.Password.empty()) {
    ASSIGN_OR_RETURN(user.PasswordHash, HashNewPassword(input.Password));
  }
  return users_->UpdateUser(user);
}

Error Service::DeleteProfile(const UUID& userID, const std::string& accessToken) {
  if (Error err = oauth_->DeleteRefreshTokensByUserID(userID)) return models::Internal(err);
  if (Error err = users_->DeleteUser(userID)) return models::Internal(err);
  // Only the presented token's entry goes; the user's other access tokens are
  // refused from now on because the account can no longer be loaded. The
  // entry is the one validation found: the token is trimmed the same way,
  // Unicode white space included.
  (void)redis_->Del({AccessTokenKey(std::string(trimUnicodeSpace(accessToken)))});
  return Ok();
}

Result<models::User> Service::CreateAccount(std::string_view actor, const models::AccountInput& input) {
  if (Error rule = models::CheckAccountInput(input)) {
    return Fail(models::WithMessage(models::ErrBadRequest, ErrorText(rule)));
  }
  ASSIGN_OR_RETURN(std::string hash, HashNewPassword(input.Password));

  models::User user;
  user.Email = input.Email;
  user.PasswordHash = std::move(hash);
  user.FirstName = input.FirstName;
  user.SecondName = input.SecondName;
  auto created = users_->CreateUser(user);
  if (!created) {
    if (repositories::IsAlreadyExists(created.error())) return Fail(models::ErrAlreadyExists);
    return Fail(models::Internal(created.error()));
  }
  if (input.IsAdmin) {
    auto marked = users_->SetUserAdmin(created->Email, true);
    if (!marked) {
      // The account is no use to the operator without the flag asked for;
      // taking it back lets the same command simply be run again.
      (void)users_->DeleteUser(created->ID);
      return Fail(models::Internal(marked.error()));
    }
    created->IsAdmin = true;
  }
  Audit(actor, "create_user", {{"user_id", ToString(created->ID)}});
  return created;
}

Result<UUID> Service::SetUserAdmin(std::string_view actor, const std::string& email, bool isAdmin) {
  auto id = users_->SetUserAdmin(email, isAdmin);
  if (!id) {
    if (Is(id.error(), repositories::ErrNotFound)) return Fail(models::ErrNotFound);
    return Fail(models::Internal(id.error()));
  }
  Audit(actor, isAdmin ? "grant_admin" : "revoke_admin", {{"user_id", ToString(*id)}});
  return id;
}

Result<UUID> Service::SetUserPassword(std::string_view actor, const std::string& email, const std::string& password) {
  ASSIGN_OR_RETURN(std::string hash, HashNewPassword(password));
  auto id = users_->SetUserPassword(email, hash);
  if (!id) {
    if (Is(id.error(), repositories::ErrNotFound)) return Fail(models::ErrNotFound);
    return Fail(models::Internal(id.error()));
  }
  Audit(actor, "set_password", {{"user_id", ToString(*id)}});
  return id;
}

Result<Service::SecondFactorReset> Service::ResetSecondFactor(std::string_view actor, const std::string& email) {
  if (!factors_) return Fail(models::Internal(NewError("the service keeps no second factors")));
  auto user = users_->GetUserByEmail(email);
  if (!user) {
    if (Is(user.error(), repositories::ErrNotFound)) return Fail(models::ErrNotFound);
    return Fail(models::Internal(user.error()));
  }
  ASSIGN_OR_RETURN(SecondFactors::Reset done, factors_->ResetAll(actor, *user));
  return SecondFactorReset{user->ID, done};
}

}  // namespace latchkey::services
