// The mails the service sends, from the templates in the mail/ folder built
// into the binary: <kind>.<locale>.txt (a "Subject: " line, a blank line,
// the text) and <kind>.<locale>.html, in English (en) and German (de).
// {{name}} marks a value, which the HTML part gets escaped.
//
//   auto mail = RenderMail("password_reset", "de-DE", "you@example.com", {{"link", url}, {"name", "Ada"}});
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/mailer.h"
#include "util/error.h"

namespace latchkey::services {

// Every template file: its name and its text.
const std::vector<std::pair<std::string_view, std::string_view>>& MailTemplateFiles();

// "de" when the first language of locale (an X-Locale value or an
// Accept-Language list) is German, else "en".
std::string MailLocale(std::string_view locale);

using MailValues = std::vector<std::pair<std::string, std::string>>;

// ErrInternal-worthy failures only: a kind without templates.
Result<MailMessage> RenderMail(std::string_view kind, std::string_view locale, std::string to,
                               const MailValues& values);

}  // namespace latchkey::services
