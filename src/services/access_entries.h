// The stored form of an access token in Redis, shared by the grants that
// issue tokens and the checks that read them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "models/records.h"
#include "services/service.h"

namespace latchkey::services {

// Who (nil for a client's own token), which scopes, which client, and the
// token family it belongs to; a client's own token also says when it was
// issued and when it expires.
std::string EncodeAccessEntry(const UUID& user, const models::ScopeList& scopes, const UUID& client, const UUID& grant,
                              std::optional<Time> issued = {}, std::optional<Time> expires = {});
std::optional<TokenInfo> DecodeAccessEntry(std::string_view json);

// Redis keeps expiries in whole milliseconds, and a SET without one keeps the
// key for good. A lifetime that would round down to nothing (below a
// millisecond, zero or negative) must still end the entry, so it is rounded
// up to the shortest expiry Redis knows.
std::chrono::milliseconds EntryTTL(std::chrono::nanoseconds lifetime);

// The scopes joined by single spaces, as a token answer's scope.
std::string JoinScopes(const models::ScopeList& scopes);

}  // namespace latchkey::services
