#include "http/form.h"

#include <array>
#include <cctype>
#include <cstddef>

namespace latchkey::http {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Splits "a; b=c; d=\"e\"" style parameter lists. Returns false when the text
// after the first ';' is not a sequence of name=value parameters.
bool ParseParams(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ';')) ++i;
    if (i >= text.size()) break;
    const std::size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
    if (i >= text.size() || text[i] != '=') return false;
    std::string name(Trim(text.substr(name_start, i - name_start)));
    if (name.empty()) return false;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ++i;  // '='
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char ch = text[i++];
        if (ch == '\\' && i < text.size()) {
          value.push_back(text[i++]);
        } else if (ch == '"') {
          closed = true;
          break;
        } else {
          value.push_back(ch);
        }
      }
      if (!closed) return false;
    } else {
      const std::size_t value_start = i;
      while (i < text.size() && text[i] != ';') ++i;
      value = std::string(Trim(text.substr(value_start, i - value_start)));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

std::optional<std::string> FindParam(const std::vector<std::pair<std::string, std::string>>& params,
                                     std::string_view name) {
  for (const auto& [k, v] : params) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// One part's name from its Content-Disposition, or nullopt when the part is
// not a plain form field (another disposition, no name, or a file).
std::optional<std::string> FieldName(std::string_view disposition) {
  const auto semi = disposition.find(';');
  if (!EqualFold(Trim(disposition.substr(0, semi)), "form-data")) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  if (semi != std::string_view::npos && !ParseParams(disposition.substr(semi + 1), params)) return std::nullopt;
  auto name = FindParam(params, "name");
  if (!name || name->empty()) return std::nullopt;
  if (auto filename = FindParam(params, "filename"); filename && !filename->empty()) return std::nullopt;
  return name;
}

// Whether line (without its line break) is the delimiter, allowing the
// transport padding of blanks after it.
bool IsDelimiterLine(std::string_view line, std::string_view delimiter) {
  if (!line.starts_with(delimiter)) return false;
  return Trim(line.substr(delimiter.size())).empty();
}

}  // namespace

std::optional<std::string> MediaTypeParam(std::string_view content_type, std::string_view name) {
  const auto semi = content_type.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseParams(content_type.substr(semi + 1), params)) return std::nullopt;
  return FindParam(params, name);
}

FormFields ParseMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 70) return {};
  const std::string delimiter = "--" + std::string(boundary);
  const std::string separator = "\r\n" + delimiter;

  // Skip the preamble up to the first delimiter line.
  std::size_t pos = 0;
  for (;;) {
    const auto eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return {};
    if (IsDelimiterLine(body.substr(pos, eol - pos), delimiter)) {
      pos = eol + 2;
      break;
    }
    pos = eol + 2;
  }

  FormFields fields;
  for (;;) {
    // Part headers, up to the blank line.
    std::optional<std::string> name;
    for (;;) {
      const auto eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) return {};
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return {};
      if (EqualFold(Trim(line.substr(0, colon)), "content-disposition")) {
        name = FieldName(Trim(line.substr(colon + 1)));
      }
    }
    const auto end = body.find(separator, pos);
    if (end == std::string_view::npos) return {};
    if (name) fields.emplace_back(std::move(*name), std::string(body.substr(pos, end - pos)));
    pos = end + separator.size();
    if (body.substr(pos).starts_with("--")) return fields;
    const auto eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos || !Trim(body.substr(pos, eol - pos)).empty()) return {};
    pos = eol + 2;
  }
}

std::optional<std::string> DecodeBase64Std(std::string_view text) {
  static constexpr std::array<signed char, 256> kTable = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return t;
  }();

  std::string clean;
  clean.reserve(text.size());
  for (char ch : text) {
    if (ch != '\r' && ch != '\n') clean.push_back(ch);
  }
  if (clean.size() % 4 != 0) return std::nullopt;

  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    unsigned int acc = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char ch = clean[i + j];
      if (ch == '=') {
        // Padding only at the end of the last quantum, at most two.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        acc <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;
      const int v = kTable[static_cast<unsigned char>(ch)];
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<unsigned int>(v);
    }
    out.push_back(static_cast<char>((acc >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xFF));
  }
  return out;
}

}  // namespace latchkey::http
