// URL-encoded forms and queries, multipart/form-data bodies and media-type
// parameters. The first line of an input is a Content-Type value, the rest a
// body; the whole input is also read as a URL-encoded form.
#include <string>

#include "fuzz_check.h"
#include "http/form.h"
#include "util/form_encoding.h"

namespace {

using latchkey::FormFields;

std::string EncodeForm(const FormFields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    latchkey::AppendFormEscaped(k, out);
    out.push_back('=');
    latchkey::AppendFormEscaped(v, out);
  }
  return out;
}

// The fields as a canonical multipart body: one part per field, the name
// quoted with backslash escapes.
std::string EncodeMultipart(const FormFields& fields, std::string_view boundary) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += "--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data; name=\"";
    for (char ch : k) {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    out += "\"\r\n\r\n";
    out += v;
    out += "\r\n";
  }
  out += "--";
  out += boundary;
  out += "--\r\n";
  return out;
}

void CheckURLEncoded(std::string_view text) {
  const FormFields fields = latchkey::ParseURLEncoded(text);
  // Every field comes from one '&'-separated pair.
  std::size_t pairs = 1;
  for (char ch : text) pairs += ch == '&';
  FUZZ_CHECK(fields.size() <= pairs);
  // Written back, the fields read as the same fields.
  FUZZ_CHECK(latchkey::ParseURLEncoded(EncodeForm(fields)) == fields);

  if (auto decoded = latchkey::FormUnescape(text)) {
    std::string escaped;
    latchkey::AppendFormEscaped(*decoded, escaped);
    FUZZ_CHECK(latchkey::FormUnescape(escaped) == decoded);
    // Escaping leaves nothing a query or form treats specially.
    FUZZ_CHECK(escaped.find_first_of("&=;#? ") == std::string::npos);
  }
}

void CheckMultipart(std::string_view content_type, std::string_view body) {
  auto boundary = latchkey::http::MediaTypeParam(content_type, "boundary");
  if (!boundary) return;
  const FormFields fields = latchkey::http::ParseMultipart(body, *boundary);
  for (const auto& [k, v] : fields) {
    FUZZ_CHECK(!k.empty());
    FUZZ_CHECK(k.find("\r\n") == std::string::npos);
    // A value never runs over the delimiter that ends it.
    FUZZ_CHECK(v.find("\r\n--" + *boundary) == std::string::npos);
    FUZZ_CHECK(body.find(v) != std::string_view::npos);
  }
  if (!fields.empty() && boundary->find_first_of("\r\n") == std::string::npos) {
    FUZZ_CHECK(latchkey::http::ParseMultipart(EncodeMultipart(fields, *boundary), *boundary) == fields);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = latchkey::fuzz::Text(data, size);
  CheckURLEncoded(text);
  const auto parts = latchkey::fuzz::SplitN(text, "\n", 2);
  CheckMultipart(parts[0], parts[1]);
  return 0;
}
