/*
 * Turns a template kind, a locale and a list of values into a finished mail. RenderMail picks the
 * language, looks up the text and HTML templates of the same base name, splits the subject line
 * off the text and fills all three pieces. Filling is one pass from left to right, and only the
 * HTML piece has its values escaped. Both templates must exist, or the result is an error and no
 * mail.
 */
#include "services/mail_templates.h"

#include <cctype>

namespace latchkey::services {
namespace {

std::optional<std::string_view> templateFile(const std::string& name) {
  for (const auto& [file, text] : MailTemplateFiles()) {
    if (file == name) return text;
  }
  return std::nullopt;
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Each {{key}} replaced by its value; the values themselves are not looked
// into again.
std::string fill(std::string_view text, const MailValues& values, bool html) {
  std::string out;
  while (!text.empty()) {
    const auto open = text.find("{{");
    if (open == std::string_view::npos) break;
    const auto close = text.find("}}", open + 2);
    // An opening "{{" without a closing "}}" ends the loop, and the rest is copied as it stands.
    if (close == std::string_view::npos) break;
    out += text.substr(0, open);
    const std::string_view key = text.substr(open + 2, close - open - 2);
    bool found = false;
    for (const auto& [k, v] : values) {
      if (k == key) {
        out += html ? escapeHTML(v) : v;
        found = true;
        break;
      }
    }
    // An unknown key stays visible with its braces: "Hi {{nme}}" comes out unchanged.
    if (!found) out += text.substr(open, close + 2 - open);
    text.remove_prefix(close + 2);
  }
  out += text;
  return out;
}

}  // namespace

std::string MailLocale(std::string_view locale) {
  std::string first;
  for (char ch : locale) {
    if (ch == ',' || ch == ';' || ch == '-' || ch == '_') break;
    // tolower is undefined for negative values, so the char goes through unsigned char first.
    if (ch != ' ') first += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return first == "de" ? "de" : "en";
}

Result<MailMessage> RenderMail(std::string_view kind, std::string_view locale, std::string to,
                               const MailValues& values) {
  const std::string base = std::string(kind) + "." + MailLocale(locale);
  auto text = templateFile(base + ".txt");
  auto html = templateFile(base + ".html");
  if (!text || !html || !text->starts_with("Subject: ")) {
    return Fail(NewError("no mail template " + base));
  }
  const auto end = text->find('\n');
  MailMessage m;
  m.To = std::move(to);
  // 9 is the length of "Subject: ". Without a line break end is npos, and substr cuts the
  // oversized count to the rest of the text.
  m.Subject = fill(text->substr(9, end - 9), values, false);
  std::string_view body = end == std::string_view::npos ? std::string_view() : text->substr(end + 1);
  if (body.starts_with('\n')) body.remove_prefix(1);
  m.Text = fill(body, values, false);
  m.HTML = fill(*html, values, true);
  return m;
}

}  // namespace latchkey::services
