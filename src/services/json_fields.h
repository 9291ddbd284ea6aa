// Readers and writers of the JSON members the services keep in Redis (access
// token entries, authorization sessions). A reader leaves its output alone for
// an absent or null member and fails on a member of another type.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "models/records.h"
#include "util/uuid.h"

namespace latchkey::services {

// A JSON array of the scopes, or null for an absent list.
boost::json::value ScopesJSON(const models::ScopeList& scopes);

bool ReadStringMember(const boost::json::object& o, std::string_view key, std::string& out);
bool ReadUUIDMember(const boost::json::object& o, std::string_view key, UUID& out);
bool ReadScopesMember(const boost::json::object& o, std::string_view key, models::ScopeList& out);

}  // namespace latchkey::services
