#include "handlers/positions_handler.h"

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "models/api_error.h"
#include "models/inputs.h"
#include "services/audit.h"

namespace latchkey::handlers {
namespace {

using models::ErrBadRequest;
using models::ErrInternal;

struct PermissionBody {
  std::string Code;
  std::optional<std::string> Description;
};

struct PositionBody {
  std::string Name;
  std::optional<std::string> Description;
};

// POST /permissions: code required, description optional.
Result<PermissionBody> bindPermissionCreate(std::string_view body) {
  ASSIGN_OR_RETURN(boost::json::object o, models::ParseJSONObject(body));
  PermissionBody b;
  ASSIGN_OR_RETURN(b.Code, models::GetRequiredString(o, "code"));
  ASSIGN_OR_RETURN(b.Description, models::GetString(o, "description"));
  return b;
}

// PUT /permissions/:code: only the description, which may be absent.
Result<std::optional<std::string>> bindPermissionUpdate(std::string_view body) {
  ASSIGN_OR_RETURN(boost::json::object o, models::ParseJSONObject(body));
  return models::GetString(o, "description");
}

// The position bodies share name and description; the code comes from the
// body (POST) or the path (PUT), and a code member in a PUT body is ignored.
Result<PositionBody> bindPositionBody(const boost::json::object& o) {
  PositionBody b;
  ASSIGN_OR_RETURN(b.Name, models::GetRequiredString(o, "name"));
  ASSIGN_OR_RETURN(b.Description, models::GetString(o, "description"));
  return b;
}

Result<std::string> bindPermissionCode(std::string_view body) {
  ASSIGN_OR_RETURN(boost::json::object o, models::ParseJSONObject(body));
  return models::GetRequiredString(o, "permission_code");
}

// The introspected token, read the way the request's content type says. A
// content type that names no format we read counts as no token at all.
std::string introspectedToken(const http::Context& c) {
  const std::string type = c.ContentType();
  if (type == "application/json") {
    auto o = models::ParseJSONObject(c.Body());
    if (!o) return {};
    auto token = models::GetString(*o, "token");
    if (!token || !*token) return {};
    return **token;
  }
  if (type.empty() || type == "application/x-www-form-urlencoded") {
    return c.FormValue("token").value_or(std::string{});
  }
  if (type == "multipart/form-data") return c.PostForm("token");
  return {};
}

// The audit line of a change that the calling administrator made.
void audit(const http::Context& c, std::string_view action, std::initializer_list<services::AuditSubject> subjects) {
  auto [admin, ok] = userIDFromContext(c);
  services::Audit(ok ? ToString(admin) : std::string(), action, subjects);
}

void writeIntrospectError(http::Context& c, int status, const char* error) {
  boost::json::object o;
  o["error"] = error;
  c.JSON(status, o);
}

void writeInvalidClient(http::Context& c) {
  c.SetHeader("WWW-Authenticate", "Basic realm=\"oauth\"");
  writeIntrospectError(c, 401, "invalid_client");
}

}  // namespace

std::shared_ptr<PositionsHandler> NewPositionsHandler(std::shared_ptr<services::Service> svc) {
  return std::make_shared<PositionsHandler>(std::move(svc));
}

std::string localeFromRequest(const http::Context& c) {
  if (auto v = c.Header("X-Locale"); v && !v->empty()) return std::string(*v);
  // Taken whole, not as a list of ranges: the store matches it exactly.
  if (auto v = c.Header("Accept-Language"); v && !v->empty()) return std::string(*v);
  return "en";
}

std::pair<UUID, bool> userIDFromContext(const http::Context& c) {
  if (!c.user_id) return {NilUUID(), false};
  return {*c.user_id, true};
}

void PositionsHandler::ListPermissions(http::Context& c) {
  auto list = svc_->GetAllPermissions();
  if (!list) {
    c.AttachError(ErrInternal);
    return;
  }
  c.JSON(200, models::ToJSON(*list));
}

void PositionsHandler::CreatePermission(http::Context& c) {
  auto body = bindPermissionCreate(c.Body());
  if (!body) {
    c.AttachError(ErrBadRequest);
    return;
  }
  if (Error err = svc_->CreatePermission(body->Code, body->Description)) {
    c.AttachError(err);
    return;
  }
  audit(c, "create_permission", {{"permission_code", body->Code}});
  c.Status(204);
}

void PositionsHandler::UpdatePermission(http::Context& c) {
  auto description = bindPermissionUpdate(c.Body());
  if (!description) {
    c.AttachError(ErrBadRequest);
    return;
  }
  if (Error err = svc_->UpdatePermission(c.Param("code"), *description)) {
    c.AttachError(err);
    return;
  }
  audit(c, "update_permission", {{"permission_code", c.Param("code")}});
  c.Status(204);
}

void PositionsHandler::DeletePermission(http::Context& c) {
  if (Error err = svc_->DeletePermission(c.Param("code"))) {
    c.AttachError(err);
    return;
  }
  audit(c, "delete_permission", {{"permission_code", c.Param("code")}});
  c.Status(204);
}

void PositionsHandler::ListPositions(http::Context& c) {
  auto list = svc_->GetAllPositions(localeFromRequest(c));
  if (!list) {
    c.AttachError(ErrInternal);
    return;
  }
  c.JSON(200, models::ToJSON(*list));
}

void PositionsHandler::UpsertPosition(http::Context& c) {
  auto o = models::ParseJSONObject(c.Body());
  if (!o) {
    c.AttachError(ErrBadRequest);
    return;
  }
  auto code = models::GetRequiredString(*o, "code");
  auto body = bindPositionBody(*o);
  if (!code || !body) {
    c.AttachError(ErrBadRequest);
    return;
  }
  if (Error err = svc_->UpsertPositionForLocale(*code, localeFromRequest(c), body->Name, body->Description)) {
    c.AttachError(ErrInternal);
    return;
  }
  audit(c, "upsert_position", {{"position_code", *code}});
  c.Status(204);
}

void PositionsHandler::UpdatePosition(http::Context& c) {
  auto o = models::ParseJSONObject(c.Body());
  if (!o) {
    c.AttachError(ErrBadRequest);
    return;
  }
  auto body = bindPositionBody(*o);
  if (!body) {
    c.AttachError(ErrBadRequest);
    return;
  }
  if (Error err = svc_->UpsertPositionForLocale(c.Param("code"), localeFromRequest(c), body->Name, body->Description)) {
    c.AttachError(ErrInternal);
    return;
  }
  audit(c, "upsert_position", {{"position_code", c.Param("code")}});
  c.Status(204);
}

void PositionsHandler::DeletePosition(http::Context& c) {
  if (Error err = svc_->DeletePosition(c.Param("code"))) {
    c.AttachError(err);
    return;
  }
  audit(c, "delete_position", {{"position_code", c.Param("code")}});
  c.Status(204);
}

void PositionsHandler::AddPermissionToPosition(http::Context& c) {
  auto permission = bindPermissionCode(c.Body());
  if (!permission) {
    c.AttachError(ErrBadRequest);
    return;
  }
  if (Error err = svc_->AddPermissionToPosition(c.Param("code"), *permission)) {
    c.AttachError(err);
    return;
  }
  audit(c, "add_position_permission", {{"position_code", c.Param("code")}, {"permission_code", *permission}});
  c.Status(204);
}

void PositionsHandler::RemovePermissionFromPosition(http::Context& c) {
  if (Error err = svc_->RemovePermissionFromPosition(c.Param("code"), c.Param("permissionCode"))) {
    c.AttachError(err);
    return;
  }
  audit(c, "remove_position_permission",
        {{"position_code", c.Param("code")}, {"permission_code", c.Param("permissionCode")}});
  c.Status(204);
}

void PositionsHandler::AssignPosition(http::Context& c) {
  auto [admin, ok] = userIDFromContext(c);
  if (!ok) {
    c.AttachError(models::ErrUnauthorized);
    return;
  }
  auto target = ParseUUID(c.Param("userId"));
  if (!target) {
    c.AttachError(ErrBadRequest);
    return;
  }
  auto input = models::BindAssignPositionInput(c.Body());
  if (!input) {
    c.AttachError(ErrBadRequest);
    return;
  }
  if (Error err = svc_->AssignPosition(admin, *target, *input)) {
    c.AttachError(err);
    return;
  }
  audit(c, "assign_position", {{"user_id", ToString(*target)}, {"position_code", input->PositionCode}});
  c.Status(204);
}

void PositionsHandler::RevokePosition(http::Context& c) {
  auto target = ParseUUID(c.Param("userId"));
  if (!target) {
    c.AttachError(ErrBadRequest);
    return;
  }
  if (Error err = svc_->RevokePosition(*target, c.Param("code"))) {
    c.AttachError(err);
    return;
  }
  audit(c, "revoke_position", {{"user_id", ToString(*target)}, {"position_code", c.Param("code")}});
  c.Status(204);
}

// Introspection answers in its own small error objects, never through the
// error middleware. The token is checked before the client so that a
// malformed call is told apart from one with bad credentials.
void PositionsHandler::Introspect(http::Context& c) {
  const std::string token = introspectedToken(c);
  if (token.empty()) {
    writeIntrospectError(c, 400, "missing token");
    return;
  }
  auto credentials = c.BasicAuth();
  if (!credentials) {
    writeInvalidClient(c);
    return;
  }
  services::ClientAuth auth{credentials->first, credentials->second, /*FromBasic=*/true};
  // A client without a stored secret proves nothing by its credentials, so
  // it learns nothing about other parties' tokens.
  auto client = svc_->AuthenticateClient(auth);
  if (!client || client->ClientSecret.empty()) {
    writeInvalidClient(c);
    return;
  }
  c.JSON(200, services::ToJSON(svc_->IntrospectToken(token)));
}

void PositionsHandler::GetMyPositions(http::Context& c) {
  auto [user, ok] = userIDFromContext(c);
  if (!ok) {
    c.AttachError(models::ErrUnauthorized);
    return;
  }
  auto list = svc_->GetUserPositions(user, localeFromRequest(c));
  if (!list) {
    c.AttachError(ErrInternal);
    return;
  }
  c.JSON(200, models::ToJSON(*list));
}

}  // namespace latchkey::handlers
