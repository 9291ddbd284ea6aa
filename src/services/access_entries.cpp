/*
 * Writes an access token's data as a JSON object and reads it back as a TokenInfo, and works out
 * how long the entry may live. Reading is all or nothing: an entry that is malformed or fails a
 * member check gives nullopt, not a half-filled result.
 */
#include "services/access_entries.h"

#include <algorithm>
#include <exception>

#include <boost/json.hpp>

#include "services/json_fields.h"

namespace latchkey::services {

std::string EncodeAccessEntry(const UUID& user, const models::ScopeList& scopes, const UUID& client, const UUID& grant,
                              std::optional<Time> issued, std::optional<Time> expires) {
  boost::json::object o;
  o["user_id"] = ToString(user);
  o["scopes"] = ScopesJSON(scopes);
  o["client_id"] = ToString(client);
  o["grant_id"] = ToString(grant);
  // Without a time the member is left out altogether, not written as empty.
  if (issued) o["issued_at"] = FormatRFC3339(*issued);
  if (expires) o["expires_at"] = FormatRFC3339(*expires);
  return boost::json::serialize(o);
}

std::optional<TokenInfo> DecodeAccessEntry(std::string_view json) {
  try {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(json, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const boost::json::object& o = v.as_object();
    TokenInfo info;
    std::string issued;
    std::string expires;
    if (!ReadUUIDMember(o, "user_id", info.UserID) || !ReadScopesMember(o, "scopes", info.Scopes) ||
        !ReadUUIDMember(o, "client_id", info.ClientID) || !ReadStringMember(o, "issued_at", issued) ||
        !ReadStringMember(o, "expires_at", expires)) {
      return std::nullopt;
    }
    // An empty string stands for a time the entry does not give, and the field keeps its initial
    // value.
    if (!issued.empty()) info.IssuedAt = ParseRFC3339(issued);
    if (!expires.empty()) info.ExpiresAt = ParseRFC3339(expires);
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::chrono::milliseconds EntryTTL(std::chrono::nanoseconds lifetime) {
  // 1.2 ms becomes 2 ms; zero and -5 ms pass through ceil unchanged and max lifts them to 1 ms.
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(lifetime), std::chrono::milliseconds(1));
}

std::string JoinScopes(const models::ScopeList& scopes) {
  std::string out;
  // An unset list gives the same empty string as an empty one.
  if (!scopes) return out;
  for (const auto& s : *scopes) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

}  // namespace latchkey::services
