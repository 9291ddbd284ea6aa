#include "util/smtp_url.h"

#include <boost/url/parse.hpp>

namespace latchkey {

Result<SMTPAddress> ParseSMTPURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return Fail(NewError("is not an smtp:// or smtps:// address with a host"));
  }
  const std::string_view scheme = parsed->scheme();
  if (scheme != "smtp" && scheme != "smtps") return Fail(NewError("must use smtp:// or smtps://"));
  const std::string_view path = parsed->encoded_path();
  if (!path.empty() && path != "/") return Fail(NewError("must have no path"));
  if (parsed->has_fragment()) return Fail(NewError("must have no fragment"));
  if (parsed->has_port()) {
    const std::string_view port = parsed->port();
    if (port.empty() || port.size() > 5 || parsed->port_number() == 0) return Fail(NewError("has no valid port"));
  }

  SMTPAddress out;
  if (parsed->has_query()) {
    if (scheme != "smtp" || parsed->encoded_query() != "starttls=off") {
      return Fail(NewError("understands only the query starttls=off, on smtp://"));
    }
    out.RequireSTARTTLS = false;
  }
  if (parsed->has_userinfo()) {
    out.User = parsed->user();
    out.Password = parsed->password();
  }
  out.URL = std::string(scheme) + "://" + std::string(parsed->encoded_host_and_port());
  return out;
}

}  // namespace latchkey
