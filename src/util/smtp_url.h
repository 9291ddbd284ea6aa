// The mail server's address as the SMTP_URL setting gives it:
// smtp://[user:password@]host[:port] with STARTTLS required unless the query
// says starttls=off, or smtps://... with TLS from the first byte.
//
//   ASSIGN_OR_RETURN(SMTPAddress smtp, ParseSMTPURL("smtp://u:p@mail.example:587"));
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace latchkey {

struct SMTPAddress {
  std::string URL;       // scheme, host and port only: what the mail library connects to
  std::string User;      // decoded; empty without credentials
  std::string Password;  // decoded; never logged
  // smtp:// only: STARTTLS before anything else is sent (the default).
  bool RequireSTARTTLS = true;
};

// An error naming what is wrong, never the password.
Result<SMTPAddress> ParseSMTPURL(std::string_view text);

}  // namespace latchkey
