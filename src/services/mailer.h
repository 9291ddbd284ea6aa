// Sends one mail through the configured SMTP server with libcurl: a text and
// an HTML part, a UTF-8 subject (RFC 2047), Date and Message-ID. The outbox
// keeps a mail as the JSON of MailMessage until it is sent.
//
//   Mailer mailer({ParseSMTPURL(url).value(), "Latchkey <noreply@example.com>"});
//   if (Error err = mailer.Send({"you@example.com", "Hello", "text", "<p>html</p>"})) ...
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/smtp_url.h"

namespace latchkey::services {

// The outbox kind of a mail.
inline constexpr const char* kMailKind = "mail";

struct MailMessage {
  std::string To;
  std::string Subject;
  std::string Text;
  std::string HTML;
};
std::string EncodeMail(const MailMessage& m);
std::optional<MailMessage> DecodeMail(std::string_view json);

// A header value as RFC 2047 encoded words where it holds anything but
// printable ASCII; printable ASCII stays as it is.
std::string EncodeHeaderText(std::string_view utf8);
// The address inside "Name <addr>", or the whole text.
std::string_view MailboxAddress(std::string_view mailbox);

struct MailerOptions {
  SMTPAddress server;
  std::string from;     // MAIL_FROM: "addr" or "Name <addr>"
  std::string ca_file;  // SMTP_CA_FILE: trusted certificates; empty, the system's
  std::chrono::seconds timeout{30};
};

class Mailer {
 public:
  explicit Mailer(MailerOptions options);
  // A failure names the server's or the library's complaint, never the
  // mail's content. A recipient that cannot be written into a header is
  // ErrUndeliverable.
  [[nodiscard]] Error Send(const MailMessage& m) const;

 private:
  MailerOptions options_;
};

}  // namespace latchkey::services
