// application/x-www-form-urlencoded text: decoding of names and values (%XX
// escapes, '+' as a blank), splitting of a query or form body, and the
// escaping that writes them (unreserved characters stay, a blank becomes
// '+', every other byte %XX in upper-case hexadecimal).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace latchkey {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// nullopt for a malformed escape.
std::optional<std::string> FormUnescape(std::string_view text);

// name=value pairs joined by "&". A pair that does not decode (bad escape, a
// ';') is dropped, the others are kept in their order.
FormFields ParseURLEncoded(std::string_view text);

void AppendFormEscaped(std::string_view text, std::string& out);

// name=value pairs joined by "&", each escaped; pairs with an empty value
// are left out.
std::string EncodeForm(const FormFields& fields);

}  // namespace latchkey
