#include "services/json_fields.h"

#include <optional>
#include <vector>

namespace latchkey::services {

boost::json::value ScopesJSON(const models::ScopeList& scopes) {
  if (!scopes) return nullptr;
  boost::json::array a;
  for (const auto& s : *scopes) a.emplace_back(s);
  return a;
}

bool ReadStringMember(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->as_string().begin(), v->as_string().end());
  return true;
}

bool ReadUUIDMember(const boost::json::object& o, std::string_view key, UUID& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  std::optional<UUID> id = ParseUUID(std::string_view(v->as_string()));
  if (!id) return false;
  out = *id;
  return true;
}

bool ReadScopesMember(const boost::json::object& o, std::string_view key, models::ScopeList& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> list;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return false;
    list.emplace_back(item.as_string());
  }
  out = std::move(list);
  return true;
}

}  // namespace latchkey::services
