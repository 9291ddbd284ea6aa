// The role model seen from the Service: administration of permissions,
// positions and assignments, token introspection and a user's own positions.
#include <boost/json/object.hpp>

#include "models/api_error.h"
#include "services/audit.h"
#include "services/service.h"

namespace latchkey::services {
namespace {

// The locale every caller falls back to when the request names none.
constexpr const char* kDefaultLocale = "en";

std::string localeOrDefault(const std::string& locale) { return locale.empty() ? kDefaultLocale : locale; }

IntrospectResponse inactive() { return IntrospectResponse{}; }

}  // namespace

boost::json::value ToJSON(const IntrospectResponse& r) {
  if (r.ClientToken) return *r.ClientToken;
  boost::json::object o;
  o["active"] = r.Active;
  o["sub"] = r.Sub;
  o["is_admin"] = r.IsAdmin;
  o["positions"] = r.Positions ? models::ToJSON(*r.Positions) : boost::json::value(nullptr);
  o["permissions"] = r.Permissions ? models::ToJSON(*r.Permissions) : boost::json::value(nullptr);
  if (r.Active) o["second_factor"] = r.SecondFactor;
  return o;
}

Result<models::StoreList<models::Permission>> Service::GetAllPermissions() { return positions_->GetAllPermissions(); }

Error Service::CreatePermission(std::string_view actor, const std::string& code,
                                const std::optional<std::string>& description) {
  TRY_ERR(positions_->CreatePermission(code, description));
  Audit(actor, "create_permission", {{"permission_code", code}});
  return Ok();
}

Error Service::UpdatePermission(std::string_view actor, const std::string& code,
                                const std::optional<std::string>& description) {
  TRY_ERR(positions_->UpdatePermission(code, description));
  Audit(actor, "update_permission", {{"permission_code", code}});
  return Ok();
}

Error Service::DeletePermission(std::string_view actor, const std::string& code) {
  TRY_ERR(positions_->DeletePermission(code));
  Audit(actor, "delete_permission", {{"permission_code", code}});
  return Ok();
}

Result<models::StoreList<models::PositionLocalized>> Service::GetAllPositions(const std::string& locale) {
  return positions_->GetAllPositions(localeOrDefault(locale));
}

Error Service::UpsertPositionForLocale(std::string_view actor, const std::string& code, const std::string& locale,
                                       const std::string& name, const std::optional<std::string>& description) {
  TRY_ERR(positions_->UpsertPositionForLocale(code, localeOrDefault(locale), name, description));
  Audit(actor, "upsert_position", {{"position_code", code}});
  return Ok();
}

Error Service::DeletePosition(std::string_view actor, const std::string& code) {
  TRY_ERR(positions_->DeletePositionByCode(code));
  Audit(actor, "delete_position", {{"position_code", code}});
  return Ok();
}

// The code lookups stand for "does it exist": whatever makes them fail, a
// store outage included, the caller hears that the code is unknown.
Error Service::AddPermissionToPosition(std::string_view actor, const std::string& positionCode,
                                       const std::string& permissionCode) {
  auto position = positions_->GetPositionByCode(positionCode);
  if (!position) return models::ErrNotFound;
  auto permission = positions_->GetPermissionByCode(permissionCode);
  if (!permission) return models::ErrNotFound;
  TRY_ERR(positions_->AddPermissionToPosition(position->ID, permission->ID));
  Audit(actor, "add_position_permission", {{"position_code", positionCode}, {"permission_code", permissionCode}});
  return Ok();
}

Error Service::RemovePermissionFromPosition(std::string_view actor, const std::string& positionCode,
                                            const std::string& permissionCode) {
  auto position = positions_->GetPositionByCode(positionCode);
  if (!position) return models::ErrNotFound;
  auto permission = positions_->GetPermissionByCode(permissionCode);
  if (!permission) return models::ErrNotFound;
  TRY_ERR(positions_->RemovePermissionFromPosition(position->ID, permission->ID));
  Audit(actor, "remove_position_permission", {{"position_code", positionCode}, {"permission_code", permissionCode}});
  return Ok();
}

// The target user is not looked up: the assignment row's reference decides.
// An end time in the body is kept, so an assignment given one stops being
// current at that moment without a revocation.
Error Service::AssignPosition(const UUID& adminID, const UUID& targetUserID, const models::AssignPositionInput& input) {
  auto position = positions_->GetPositionByCode(input.PositionCode);
  if (!position) return models::ErrNotFound;
  Time valid_from = input.ValidFrom == kZeroTime ? Now() : input.ValidFrom;
  TRY_ERR(positions_->AssignPosition(targetUserID, position->ID, adminID, valid_from, input.ValidTo));
  Audit(ToString(adminID), "assign_position",
        {{"user_id", ToString(targetUserID)}, {"position_code", input.PositionCode}});
  return Ok();
}

Error Service::RevokePosition(std::string_view actor, const UUID& targetUserID, const std::string& positionCode) {
  auto position = positions_->GetPositionByCode(positionCode);
  if (!position) return models::ErrNotFound;
  TRY_ERR(positions_->RevokePosition(targetUserID, position->ID));
  Audit(actor, "revoke_position", {{"user_id", ToString(targetUserID)}, {"position_code", positionCode}});
  return Ok();
}

// Resource servers only learn whether a token stands for someone now; every
// failure on the way, a store failure included, reads as an inactive token.
// Names are always those of the default locale so that every resource server
// sees the same answer for the same user.
//
// The token's entry is looked up first, so that one statement then reads the
// asking client together with the token's client, user, positions and
// permissions. What it read of the token counts only once the asker has
// authenticated. Should that statement fail, the asker's row is read on its
// own and the token is inactive, as when the token's part alone fails.
Result<IntrospectResponse> Service::Introspect(const ClientAuth& auth, const std::string& token) {
  auto info = ValidateAccessToken(token);
  std::optional<repositories::IntrospectionRead> read;
  auto readAsker = [&](const std::string& clientID) -> Result<models::OAuthClient> {
    read.reset();
    if (!info) return oauth_->GetOAuthClientByClientID(clientID);
    auto got = oauth_->ReadIntrospection(clientID, info->UserID, info->ClientID, kDefaultLocale);
    if (!got) return oauth_->GetOAuthClientByClientID(clientID);
    read = std::move(*got);
    if (!read->Asker) return Fail(repositories::ErrNotFound);
    return *read->Asker;
  };
  // A public client proves nothing by its credentials, so it learns nothing
  // about other parties' tokens; a client without a registered method
  // introspects with HTTP Basic credentials only, as it always did.
  auto asker = authenticate(auth, readAsker);
  if (!asker || models::EffectiveAuthMethod(*asker) == "none" ||
      (asker->TokenEndpointAuthMethod.empty() && !auth.FromBasic)) {
    return Fail(ErrInvalidClient);
  }
  if (!read) return inactive();
  if (!info->HasUser()) return introspectClientToken(*info, read->TokenClientID);
  // A token outlives neither the deactivation nor the removal of its client,
  // nor its user.
  repositories::TokenCallerGrants& caller = read->Token;
  if (!caller.Caller.ClientTrusted || !caller.Caller.User) return inactive();
  const auto& user = caller.Caller.User;

  IntrospectResponse r;
  r.Active = true;
  r.Sub = ToString(user->ID);
  r.IsAdmin = user->IsAdmin;
  r.SecondFactor = user->HasSecondFactor;
  r.Positions = std::move(caller.Positions);
  r.Permissions = std::move(caller.Permissions);
  return r;
}

Result<models::StoreList<models::PositionLocalized>> Service::GetUserPositions(const UUID& userID,
                                                                               const std::string& locale) {
  return positions_->GetUserPositions(userID, localeOrDefault(locale));
}

}  // namespace latchkey::services
