// Administration of permissions, positions and assignments, token
// introspection for resource servers, and the caller's own positions.
#pragma once

#include <memory>
#include <string>

#include "http/context.h"
#include "services/service.h"

namespace latchkey::handlers {

class PositionsHandler {
 public:
  explicit PositionsHandler(std::shared_ptr<services::Service> svc) : svc_(std::move(svc)) {}

  void ListPermissions(http::Context& c);
  void CreatePermission(http::Context& c);
  void UpdatePermission(http::Context& c);
  void DeletePermission(http::Context& c);
  void ListPositions(http::Context& c);
  void UpsertPosition(http::Context& c);
  void UpdatePosition(http::Context& c);
  void DeletePosition(http::Context& c);
  void AddPermissionToPosition(http::Context& c);
  void RemovePermissionFromPosition(http::Context& c);
  void AssignPosition(http::Context& c);
  void RevokePosition(http::Context& c);
  void Introspect(http::Context& c);
  void GetMyPositions(http::Context& c);

 private:
  std::shared_ptr<services::Service> svc_;
};

std::shared_ptr<PositionsHandler> NewPositionsHandler(std::shared_ptr<services::Service> svc);

// X-Locale, else Accept-Language taken whole, else "en".
std::string localeFromRequest(const http::Context& c);

}  // namespace latchkey::handlers
