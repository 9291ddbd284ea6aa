// UUIDs: random version 4 generation, canonical lower-case text, and a parser
// for the accepted forms (canonical in either case, braced, "urn:uuid:" and 32
// bare hexadecimal digits).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

namespace latchkey {

using UUID = boost::uuids::uuid;

UUID NewUUID();
inline UUID NilUUID() { return UUID{}; }
std::string ToString(const UUID& id);
std::optional<UUID> ParseUUID(std::string_view text);

}  // namespace latchkey
