// The PostgreSQL store of the role model: permissions, positions with their
// per-locale translations, the links between them and the assignment of
// positions to users over time. Locales are lower-cased (full Unicode) before
// they are stored or compared; a localized reading holds at most one pooled
// connection at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/pg.h"
#include "models/records.h"
#include "util/error.h"

namespace latchkey::repositories {

class PositionRepo {
 public:
  virtual ~PositionRepo() = default;
  virtual Result<models::StoreList<models::Permission>> GetAllPermissions() = 0;
  [[nodiscard]] virtual Error CreatePermission(const std::string& code,
                                               const std::optional<std::string>& description) = 0;
  [[nodiscard]] virtual Error UpdatePermission(const std::string& code,
                                               const std::optional<std::string>& description) = 0;
  [[nodiscard]] virtual Error DeletePermission(const std::string& code) = 0;
  virtual Result<models::Permission> GetPermissionByCode(const std::string& code) = 0;
  virtual Result<models::StoreList<models::Permission>> GetPositionPermissions(const UUID& position_id) = 0;
  [[nodiscard]] virtual Error AddPermissionToPosition(const UUID& position_id, const UUID& permission_id) = 0;
  [[nodiscard]] virtual Error RemovePermissionFromPosition(const UUID& position_id, const UUID& permission_id) = 0;
  virtual Result<models::Position> GetPositionByCode(const std::string& code) = 0;
  virtual Result<models::StoreList<models::PositionLocalized>> GetUserPositions(const UUID& user_id,
                                                                                const std::string& locale) = 0;
  virtual Result<models::StoreList<models::PositionLocalized>> GetAllPositions(const std::string& locale) = 0;
  [[nodiscard]] virtual Error UpsertPositionForLocale(const std::string& code, const std::string& locale,
                                                      const std::string& name,
                                                      const std::optional<std::string>& description) = 0;
  [[nodiscard]] virtual Error DeletePositionByCode(const std::string& code) = 0;
  [[nodiscard]] virtual Error AssignPosition(const UUID& user_id, const UUID& position_id,
                                             const std::optional<UUID>& assigned_by,
                                             const std::optional<Time>& valid_from,
                                             const std::optional<Time>& valid_to) = 0;
  [[nodiscard]] virtual Error RevokePosition(const UUID& user_id, const UUID& position_id) = 0;
  // Never fails: false and the empty text on any failure.
  virtual std::pair<bool, std::string> UserHasPermission(const UUID& user_id, const std::string& code) = 0;
  virtual Result<models::StoreList<models::Permission>> GetUserPermissions(const UUID& user_id) = 0;
};

class PositionRepository final : public PositionRepo {
 public:
  explicit PositionRepository(std::shared_ptr<db::PgPool> pool) : pool_(std::move(pool)) {}
  Result<models::StoreList<models::Permission>> GetAllPermissions() override;
  [[nodiscard]] Error CreatePermission(const std::string& code, const std::optional<std::string>& description) override;
  [[nodiscard]] Error UpdatePermission(const std::string& code, const std::optional<std::string>& description) override;
  [[nodiscard]] Error DeletePermission(const std::string& code) override;
  Result<models::Permission> GetPermissionByCode(const std::string& code) override;
  Result<models::StoreList<models::Permission>> GetPositionPermissions(const UUID& position_id) override;
  [[nodiscard]] Error AddPermissionToPosition(const UUID& position_id, const UUID& permission_id) override;
  [[nodiscard]] Error RemovePermissionFromPosition(const UUID& position_id, const UUID& permission_id) override;
  Result<models::Position> GetPositionByCode(const std::string& code) override;
  Result<models::StoreList<models::PositionLocalized>> GetUserPositions(const UUID& user_id,
                                                                        const std::string& locale) override;
  Result<models::StoreList<models::PositionLocalized>> GetAllPositions(const std::string& locale) override;
  [[nodiscard]] Error UpsertPositionForLocale(const std::string& code, const std::string& locale,
                                              const std::string& name,
                                              const std::optional<std::string>& description) override;
  [[nodiscard]] Error DeletePositionByCode(const std::string& code) override;
  [[nodiscard]] Error AssignPosition(const UUID& user_id, const UUID& position_id,
                                     const std::optional<UUID>& assigned_by, const std::optional<Time>& valid_from,
                                     const std::optional<Time>& valid_to) override;
  [[nodiscard]] Error RevokePosition(const UUID& user_id, const UUID& position_id) override;
  std::pair<bool, std::string> UserHasPermission(const UUID& user_id, const std::string& code) override;
  Result<models::StoreList<models::Permission>> GetUserPermissions(const UUID& user_id) override;

 private:
  std::shared_ptr<db::PgPool> pool_;
};

std::shared_ptr<PositionRepository> NewPositionRepository(std::shared_ptr<db::PgPool> pool);

// Full Unicode lower-casing of UTF-8 text; every byte that is not part of a
// well-formed sequence becomes U+FFFD, so the result is always valid UTF-8.
std::string LowerLocale(std::string_view locale);

}  // namespace latchkey::repositories
