#include "repositories/position_repository.h"

#include <locale>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/utf8.h"

namespace latchkey::repositories {
namespace {

using db::Param;
using db::Statement;

constexpr Statement kGetAllPermissions{
    "permissions_list", "SELECT id, code, COALESCE(description, ''), created_at FROM permissions ORDER BY code"};

constexpr Statement kCreatePermission{"permissions_create",
                                      "INSERT INTO permissions (code, description) VALUES ($1, $2)"};

constexpr Statement kUpdatePermission{"permissions_update", "UPDATE permissions SET description = $2 WHERE code = $1"};

constexpr Statement kDeletePermission{"permissions_delete", "DELETE FROM permissions WHERE code = $1"};

constexpr Statement kGetPermissionByCode{
    "permissions_get_by_code",
    "SELECT id, code, COALESCE(description, ''), created_at FROM permissions WHERE code = $1"};

constexpr Statement kGetPositionPermissions{
    "position_permissions_list",
    "SELECT p.id, p.code, COALESCE(p.description, ''), p.created_at FROM position_permissions pp "
    "JOIN permissions p ON pp.permission_id = p.id WHERE pp.position_id = $1 ORDER BY p.code"};

constexpr Statement kAddPermissionToPosition{
    "position_permissions_add",
    "INSERT INTO position_permissions (position_id, permission_id) VALUES ($1, $2) ON CONFLICT DO NOTHING"};

constexpr Statement kRemovePermissionFromPosition{
    "position_permissions_remove", "DELETE FROM position_permissions WHERE position_id = $1 AND permission_id = $2"};

constexpr Statement kGetPositionByCode{"positions_get_by_code",
                                       "SELECT id, code, created_at, updated_at FROM positions WHERE code = $1"};

constexpr Statement kGetUserPositions{
    "positions_list_for_user",
    "SELECT p.id, p.code, COALESCE(pt.name, p.code) AS name, pt.description FROM user_positions up "
    "JOIN positions p ON up.position_id = p.id LEFT JOIN position_translations pt ON pt.position_id = p.id "
    "AND pt.locale = $2 WHERE up.user_id = $1 AND (up.valid_to IS NULL OR up.valid_to > now()) ORDER BY name"};

constexpr Statement kGetAllPositions{
    "positions_list",
    "SELECT p.id, p.code, COALESCE(pt.name, p.code) AS name, pt.description FROM positions p "
    "LEFT JOIN position_translations pt ON pt.position_id = p.id AND pt.locale = $1 ORDER BY name"};

constexpr Statement kUpsertPosition{
    "positions_upsert",
    "INSERT INTO positions (code) VALUES ($1) ON CONFLICT (code) DO UPDATE SET updated_at = now() RETURNING id"};

constexpr Statement kUpsertPositionTranslation{
    "position_translations_upsert",
    "INSERT INTO position_translations (position_id, locale, name, description) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (position_id, locale) DO UPDATE SET name = EXCLUDED.name, description = EXCLUDED.description"};

constexpr Statement kDeletePositionByCode{"positions_delete", "DELETE FROM positions WHERE code = $1"};

constexpr Statement kAssignPosition{
    "user_positions_assign",
    "INSERT INTO user_positions (user_id, position_id, assigned_by, valid_from, valid_to) "
    "VALUES ($1, $2, $3, COALESCE($4, now()), $5)"};

constexpr Statement kRevokePosition{
    "user_positions_revoke",
    "UPDATE user_positions SET valid_to = now() WHERE user_id = $1 AND position_id = $2 "
    "AND (valid_to IS NULL OR valid_to > now())"};

constexpr Statement kUserHasPermission{
    "user_positions_has_permission",
    "SELECT p.code FROM user_positions up JOIN positions p ON up.position_id = p.id "
    "JOIN position_permissions pp ON pp.position_id = p.id JOIN permissions perm ON pp.permission_id = perm.id "
    "WHERE up.user_id = $1 AND perm.code = $2 AND (up.valid_to IS NULL OR up.valid_to > now()) LIMIT 1"};

constexpr Statement kGetUserPermissions{
    "user_positions_permissions",
    "SELECT DISTINCT perm.id, perm.code, COALESCE(perm.description, ''), perm.created_at FROM user_positions up "
    "JOIN position_permissions pp ON pp.position_id = up.position_id JOIN permissions perm "
    "ON pp.permission_id = perm.id WHERE up.user_id = $1 AND (up.valid_to IS NULL OR up.valid_to > now()) "
    "ORDER BY perm.code"};

// Reads rows of (id, code, description, created_at).
Result<std::vector<models::Permission>> readPermissions(const db::Rows& rows) {
  std::vector<models::Permission> out;
  out.reserve(static_cast<size_t>(rows.Size()));
  for (int r = 0; r < rows.Size(); ++r) {
    models::Permission p;
    ASSIGN_OR_RETURN(p.ID, rows.GetUUID(r, 0));
    p.Code = std::string(rows.Text(r, 1));
    p.Description = std::string(rows.Text(r, 2));
    ASSIGN_OR_RETURN(p.CreatedAt, rows.GetTime(r, 3));
    out.push_back(std::move(p));
  }
  return out;
}

Result<models::StoreList<models::Permission>> listPermissions(db::PgPool& pool, const Statement& st,
                                                              const db::PgParams& params) {
  ASSIGN_OR_RETURN(db::Rows rows, pool.Query(st, params));
  if (rows.Size() == 0) return models::StoreList<models::Permission>{};
  ASSIGN_OR_RETURN(std::vector<models::Permission> list, readPermissions(rows));
  return models::StoreList<models::Permission>{std::move(list)};
}

// The position rows arrive as a completed result set, so the connection that
// produced them is back in the pool before the permission lists are fetched:
// a reading never holds two pooled connections at once.
Result<models::StoreList<models::PositionLocalized>> readLocalized(db::PgPool& pool, const Statement& st,
                                                                   const db::PgParams& params) {
  ASSIGN_OR_RETURN(db::Rows rows, pool.Query(st, params));
  if (rows.Size() == 0) return models::StoreList<models::PositionLocalized>{};
  std::vector<UUID> ids;
  std::vector<models::PositionLocalized> out;
  ids.reserve(static_cast<size_t>(rows.Size()));
  out.reserve(static_cast<size_t>(rows.Size()));
  for (int r = 0; r < rows.Size(); ++r) {
    models::PositionLocalized p;
    ASSIGN_OR_RETURN(UUID id, rows.GetUUID(r, 0));
    p.Code = std::string(rows.Text(r, 1));
    p.Name = std::string(rows.Text(r, 2));
    p.Description = rows.GetOptText(r, 3);
    ids.push_back(id);
    out.push_back(std::move(p));
  }
  for (size_t i = 0; i < out.size(); ++i) {
    ASSIGN_OR_RETURN(db::Rows perms, pool.Query(kGetPositionPermissions, {Param(ids[i])}));
    ASSIGN_OR_RETURN(out[i].Permissions, readPermissions(perms));
  }
  return models::StoreList<models::PositionLocalized>{std::move(out)};
}

// ---- Locale lower-casing -------------------------------------------------

// Lower-casing for the scripts locale tags are written in, used only when
// the system has no UTF-8 locale to take the full Unicode tables from.
long fallbackLower(long cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 0x20;
  if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x178 && cp != 0x17F) {
    // Latin Extended-A pairs upper/lower at even/odd positions, shifted by
    // one between U+0139 and U+0148 and from U+0179 on.
    const bool shifted = (cp >= 0x139 && cp <= 0x148) || cp >= 0x179;
    const bool upper = shifted ? (cp % 2 == 1) : (cp % 2 == 0);
    return upper ? cp + 1 : cp;
  }
  if (cp == 0x130) return 'i';
  if (cp == 0x178) return 0xFF;
  if (cp == 0x386) return 0x3AC;
  if (cp >= 0x388 && cp <= 0x38A) return cp + 0x25;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 0x3F;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;
  if (cp == 0x3CF) return 0x3D7;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  if (cp == 0x4C0) return 0x4CF;
  if (cp >= 0x4C1 && cp <= 0x4CE) return cp % 2 == 1 ? cp + 1 : cp;
  if (cp >= 0x460 && cp <= 0x4FF && cp % 2 == 0 && !(cp >= 0x482 && cp <= 0x489)) return cp + 1;
  return cp;
}

// The wide-character classification of a UTF-8 locale, or null when the
// system has none.
const std::ctype<wchar_t>* unicodeCtype() {
  struct Holder {
    std::optional<std::locale> loc;
    Holder() {
      for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        try {
          loc.emplace(name);
          return;
        } catch (const std::runtime_error&) {
          // Not installed; try the next name.
        }
      }
    }
  };
  static const Holder holder;
  return holder.loc ? &std::use_facet<std::ctype<wchar_t>>(*holder.loc) : nullptr;
}

}  // namespace

std::string LowerLocale(std::string_view locale) {
  const std::ctype<wchar_t>* ctype = unicodeCtype();
  std::string out;
  out.reserve(locale.size());
  for (size_t i = 0; i < locale.size();) {
    const DecodedRune d = DecodeRune(locale.substr(i));
    i += d.size;
    if (!d.valid) {
      // A header may carry bytes that are not UTF-8 (Latin-1, say). Each one
      // becomes U+FFFD: the store refuses malformed text, and the same header
      // must map to the same stored locale when writing and reading.
      AppendRune(kReplacementCharacter, out);
      continue;
    }
    const long cp = static_cast<long>(d.rune);
    long lower = cp;
    if (ctype != nullptr) {
      lower = static_cast<long>(ctype->tolower(static_cast<wchar_t>(cp)));
    } else {
      lower = fallbackLower(cp);
    }
    AppendRune(static_cast<char32_t>(lower), out);
  }
  return out;
}

Result<models::StoreList<models::Permission>> PositionRepository::GetAllPermissions() {
  return listPermissions(*pool_, kGetAllPermissions, {});
}

Error PositionRepository::CreatePermission(const std::string& code, const std::optional<std::string>& description) {
  return pool_->Exec(kCreatePermission, {Param(code), Param(description)});
}

Error PositionRepository::UpdatePermission(const std::string& code, const std::optional<std::string>& description) {
  return pool_->Exec(kUpdatePermission, {Param(code), Param(description)});
}

Error PositionRepository::DeletePermission(const std::string& code) {
  return pool_->Exec(kDeletePermission, {Param(code)});
}

Result<models::Permission> PositionRepository::GetPermissionByCode(const std::string& code) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetPermissionByCode, {Param(code)}));
  ASSIGN_OR_RETURN(std::vector<models::Permission> list, readPermissions(rows));
  return std::move(list.front());
}

Result<models::StoreList<models::Permission>> PositionRepository::GetPositionPermissions(const UUID& position_id) {
  return listPermissions(*pool_, kGetPositionPermissions, {Param(position_id)});
}

Error PositionRepository::AddPermissionToPosition(const UUID& position_id, const UUID& permission_id) {
  return pool_->Exec(kAddPermissionToPosition, {Param(position_id), Param(permission_id)});
}

Error PositionRepository::RemovePermissionFromPosition(const UUID& position_id, const UUID& permission_id) {
  return pool_->Exec(kRemovePermissionFromPosition, {Param(position_id), Param(permission_id)});
}

Result<models::Position> PositionRepository::GetPositionByCode(const std::string& code) {
  ASSIGN_OR_RETURN(db::Rows rows, pool_->QueryRow(kGetPositionByCode, {Param(code)}));
  models::Position p;
  ASSIGN_OR_RETURN(p.ID, rows.GetUUID(0, 0));
  p.Code = std::string(rows.Text(0, 1));
  ASSIGN_OR_RETURN(p.CreatedAt, rows.GetTime(0, 2));
  ASSIGN_OR_RETURN(p.UpdatedAt, rows.GetTime(0, 3));
  return p;
}

Result<models::StoreList<models::PositionLocalized>> PositionRepository::GetUserPositions(const UUID& user_id,
                                                                                          const std::string& locale) {
  return readLocalized(*pool_, kGetUserPositions, {Param(user_id), Param(LowerLocale(locale))});
}

Result<models::StoreList<models::PositionLocalized>> PositionRepository::GetAllPositions(const std::string& locale) {
  return readLocalized(*pool_, kGetAllPositions, {Param(LowerLocale(locale))});
}

Error PositionRepository::UpsertPositionForLocale(const std::string& code, const std::string& locale,
                                                  const std::string& name,
                                                  const std::optional<std::string>& description) {
  // The transaction rolls back in its destructor on every early return, so a
  // failed call leaves neither a new position nor a changed translation.
  ASSIGN_OR_RETURN(db::Transaction tx, pool_->Begin());
  ASSIGN_OR_RETURN(db::Rows rows, tx.QueryRow(kUpsertPosition, {Param(code)}));
  ASSIGN_OR_RETURN(UUID position_id, rows.GetUUID(0, 0));
  TRY_ERR(tx.Exec(kUpsertPositionTranslation,
                  {Param(position_id), Param(LowerLocale(locale)), Param(name), Param(description)}));
  return tx.Commit();
}

Error PositionRepository::DeletePositionByCode(const std::string& code) {
  return pool_->Exec(kDeletePositionByCode, {Param(code)});
}

Error PositionRepository::AssignPosition(const UUID& user_id, const UUID& position_id,
                                         const std::optional<UUID>& assigned_by, const std::optional<Time>& valid_from,
                                         const std::optional<Time>& valid_to) {
  return pool_->Exec(kAssignPosition,
                     {Param(user_id), Param(position_id), Param(assigned_by), Param(valid_from), Param(valid_to)});
}

Error PositionRepository::RevokePosition(const UUID& user_id, const UUID& position_id) {
  return pool_->Exec(kRevokePosition, {Param(user_id), Param(position_id)});
}

std::pair<bool, std::string> PositionRepository::UserHasPermission(const UUID& user_id, const std::string& code) {
  auto rows = pool_->Query(kUserHasPermission, {Param(user_id), Param(code)});
  if (!rows || rows->Size() == 0) return {false, std::string()};
  return {true, std::string(rows->Text(0, 0))};
}

Result<models::StoreList<models::Permission>> PositionRepository::GetUserPermissions(const UUID& user_id) {
  return listPermissions(*pool_, kGetUserPermissions, {Param(user_id)});
}

std::shared_ptr<PositionRepository> NewPositionRepository(std::shared_ptr<db::PgPool> pool) {
  return std::make_shared<PositionRepository>(std::move(pool));
}

}  // namespace latchkey::repositories
