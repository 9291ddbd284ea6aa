/*
 * Converts between JSON members and the services' values; a reader returns false for unusable
 * input and sets its output only once the whole value is accepted.
 */
#include "services/json_fields.h"

#include <optional>
#include <utility>
#include <vector>

#include "models/inputs.h"

namespace latchkey::services {

boost::json::value ScopesJSON(const models::ScopeList& scopes) {
  // An absent list becomes null and an empty one [], so the two stay distinct.
  if (!scopes) return nullptr;
  boost::json::array a;
  for (const auto& s : *scopes) a.emplace_back(s);
  return a;
}

bool ReadStringMember(const boost::json::object& o, std::string_view key, std::string& out) {
  auto text = models::GetString(o, key);
  if (!text) return false;
  // An empty inner value means there was no text: that is success, and out keeps its value.
  if (*text) out = std::move(**text);
  return true;
}

bool ReadUUIDMember(const boost::json::object& o, std::string_view key, UUID& out) {
  auto text = models::GetString(o, key);
  if (!text) return false;
  if (!*text) return true;
  std::optional<UUID> id = ParseUUID(**text);
  if (!id) return false;
  out = *id;
  return true;
}

bool ReadScopesMember(const boost::json::object& o, std::string_view key, models::ScopeList& out) {
  const boost::json::value* v = models::PresentMember(o, key);
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  // Collected apart from out, so ["a", 1] fails without leaving "a" there.
  std::vector<std::string> list;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return false;
    list.emplace_back(item.as_string());
  }
  out = std::move(list);
  return true;
}

}  // namespace latchkey::services
