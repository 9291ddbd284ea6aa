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

// A random (version 4) UUID from the system's random source.
UUID NewUUID();
// A random UUID from a generator of the calling thread, seeded once from
// the system: unique, but not for anything that must be unguessable (it
// costs no system call: request ids).
UUID NewPlainUUID();
inline UUID NilUUID() { return UUID{}; }
std::string ToString(const UUID& id);
std::optional<UUID> ParseUUID(std::string_view text);

}  // namespace latchkey
