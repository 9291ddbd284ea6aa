#include "handlers/positions_handler.h"

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "handlers/caller.h"
#include "handlers/oauth_handler.h"
#include "models/api_error.h"
#include "models/inputs.h"

namespace latchkey::handlers {
namespace {

using models::ErrBadRequest;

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

void PositionsHandler::ListPermissions(http::Context& c) {
  auto list = svc_->GetAllPermissions();
  if (!list) return c.AttachError(models::Internal(list.error()));
  c.JSON(200, models::ToJSON(*list));
}

void PositionsHandler::CreatePermission(http::Context& c) {
  auto admin = CallerID(c);
  if (!admin) return;
  auto body = bindPermissionCreate(c.Body());
  if (!body) return c.AttachError(ErrBadRequest);
  if (Error err = svc_->CreatePermission(ToString(*admin), body->Code, body->Description)) return c.AttachError(err);
  c.Status(204);
}

void PositionsHandler::UpdatePermission(http::Context& c) {
  auto admin = CallerID(c);
  if (!admin) return;
  auto description = bindPermissionUpdate(c.Body());
  if (!description) return c.AttachError(ErrBadRequest);
  if (Error err = svc_->UpdatePermission(ToString(*admin), c.Param("code"), *description)) return c.AttachError(err);
  c.Status(204);
}

void PositionsHandler::DeletePermission(http::Context& c) {
  auto admin = CallerID(c);
  if (!admin) return;
  if (Error err = svc_->DeletePermission(ToString(*admin), c.Param("code"))) return c.AttachError(err);
  c.Status(204);
}

void PositionsHandler::ListPositions(http::Context& c) {
  auto list = svc_->GetAllPositions(localeFromRequest(c));
  if (!list) return c.AttachError(models::Internal(list.error()));
  c.JSON(200, models::ToJSON(*list));
}

void PositionsHandler::UpsertPosition(http::Context& c) {
  auto admin = CallerID(c);
  if (!admin) return;
  auto o = models::ParseJSONObject(c.Body());
  if (!o) return c.AttachError(ErrBadRequest);
  auto code = models::GetRequiredString(*o, "code");
  auto body = bindPositionBody(*o);
  if (!code || !body) return c.AttachError(ErrBadRequest);
  if (Error err =
          svc_->UpsertPositionForLocale(ToString(*admin), *code, localeFromRequest(c), body->Name, body->Description)) {
    return c.AttachError(models::Internal(err));
  }
  c.Status(204);
}

void PositionsHandler::UpdatePosition(http::Context& c) {
  auto admin = CallerID(c);
  if (!admin) return;
  auto o = models::ParseJSONObject(c.Body());
  if (!o) return c.AttachError(ErrBadRequest);
  auto body = bindPositionBody(*o);
  if (!body) return c.AttachError(ErrBadRequest);
  if (Error err = svc_->UpsertPositionForLocale(ToString(*admin), c.Param("code"), localeFromRequest(c), body->Name,
                                                body->Description)) {
    return c.AttachError(models::Internal(err));
  }
  c.Status(204);
}

void PositionsHandler::DeletePosition(http::Context& c) {
  auto admin = CallerID(c);
  if (!admin) return;
  if (Error err = svc_->DeletePosition(ToString(*admin), c.Param("code"))) return c.AttachError(err);
  c.Status(204);
}

void PositionsHandler::AddPermissionToPosition(http::Context& c) {
  auto admin = CallerID(c);
  if (!admin) return;
  auto permission = bindPermissionCode(c.Body());
  if (!permission) return c.AttachError(ErrBadRequest);
  if (Error err = svc_->AddPermissionToPosition(ToString(*admin), c.Param("code"), *permission)) {
    return c.AttachError(err);
  }
  c.Status(204);
}

void PositionsHandler::RemovePermissionFromPosition(http::Context& c) {
  auto admin = CallerID(c);
  if (!admin) return;
  if (Error err = svc_->RemovePermissionFromPosition(ToString(*admin), c.Param("code"), c.Param("permissionCode"))) {
    return c.AttachError(err);
  }
  c.Status(204);
}

void PositionsHandler::AssignPosition(http::Context& c) {
  auto admin = CallerID(c);
  if (!admin) return;
  auto target = ParseUUID(c.Param("userId"));
  if (!target) return c.AttachError(ErrBadRequest);
  auto input = models::BindAssignPositionInput(c.Body());
  if (!input) return c.AttachError(ErrBadRequest);
  if (Error err = svc_->AssignPosition(*admin, *target, *input)) return c.AttachError(err);
  c.Status(204);
}

void PositionsHandler::RevokePosition(http::Context& c) {
  auto target = ParseUUID(c.Param("userId"));
  if (!target) return c.AttachError(ErrBadRequest);
  auto admin = CallerID(c);
  if (!admin) return;
  if (Error err = svc_->RevokePosition(ToString(*admin), *target, c.Param("code"))) return c.AttachError(err);
  c.Status(204);
}

// Introspection answers in its own small error objects, never through the
// error middleware. The token is checked before the client so that a
// malformed call is told apart from one with bad credentials.
void PositionsHandler::Introspect(http::Context& c) {
  const std::string token = introspectedToken(c);
  if (token.empty()) return writeIntrospectError(c, 400, "missing token");
  auto answer = svc_->Introspect(extractClientAuth(c), token);
  if (!answer) return writeInvalidClient(c);
  c.JSON(200, services::ToJSON(*answer));
}

void PositionsHandler::GetMyPositions(http::Context& c) {
  auto user = CallerID(c);
  if (!user) return;
  auto list = svc_->GetUserPositions(*user, localeFromRequest(c));
  if (!list) return c.AttachError(models::Internal(list.error()));
  c.JSON(200, models::ToJSON(*list));
}

}  // namespace latchkey::handlers
