// Decoders for what requests carry besides JSON: URL-encoded forms and
// queries, multipart/form-data bodies and standard base64 (HTTP Basic
// credentials). All of them are total: malformed input yields no value rather
// than an exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/form_encoding.h"

namespace latchkey::http {

using ::latchkey::FormFields;
using ::latchkey::ParseURLEncoded;

// The value of a media-type parameter ("boundary" of
// "multipart/form-data; boundary=x"), unquoted; nullopt when absent.
std::optional<std::string> MediaTypeParam(std::string_view content_type, std::string_view name);

// The non-file fields of a multipart/form-data body, in their order. A body
// that does not follow the multipart framing yields no fields at all.
FormFields ParseMultipart(std::string_view body, std::string_view boundary);

// Standard base64 with padding; nullopt for any other text. Line breaks are
// ignored as the common decoders do.
std::optional<std::string> DecodeBase64Std(std::string_view text);

}  // namespace latchkey::http
