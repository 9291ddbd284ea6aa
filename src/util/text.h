// Checks on text that arrives from outside. Text columns of the database
// hold only well-formed UTF-8 without NUL bytes; anything else can neither
// be stored nor match a stored value, so it is refused where it enters.
#pragma once

#include <string>
#include <string_view>

namespace latchkey {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF) that contains no NUL byte.
bool IsStorableText(std::string_view s);

// The text between double quotes, for messages that name a value.
std::string Quoted(std::string_view s);

}  // namespace latchkey
