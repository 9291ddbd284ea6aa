#include "util/web_address.h"

#include <boost/url/parse.hpp>

namespace latchkey {

std::string WebAddressProblem(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "is not an absolute address";
  // After an authority the path is empty or begins with "/". The parser
  // stops a host early where an IPv4 address or a port ends and takes the
  // rest for the path: "http://127.0.0.1.evil.example/cb" reads as host
  // 127.0.0.1 and path ".evil.example/cb".
  const std::string_view path = parsed->encoded_path();
  if (!path.empty() && !path.starts_with('/')) return "has a malformed host or port";
  if (parsed->has_userinfo()) return "must not carry a user name or password";
  if (parsed->has_fragment()) return "has a fragment";
  if (parsed->has_port()) {
    // The grammar takes any run of digits, the empty one included.
    const std::string_view port = parsed->port();
    if (port.empty() || port.size() > 5 || parsed->port_number() == 0) return "has no valid port";
  }
  // The host as written, never decoded or resolved: a percent sign (an
  // escape or an IPv6 zone) is no part of any host allowed here.
  const std::string_view host = parsed->encoded_host();
  if (host.find('%') != std::string_view::npos) return "has an escaped or zoned host";
  const std::string_view scheme = parsed->scheme();
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme != "https" && !(scheme == "http" && loopback)) {
    return "must use https, or http on localhost, 127.0.0.1 or [::1]";
  }
  return "";
}

WebOrigin WebOriginOf(std::string_view uri) {
  auto parsed = boost::urls::parse_absolute_uri(uri);
  if (!parsed) return {};
  WebOrigin o;
  o.Host = std::string(parsed->encoded_host());
  for (char& ch : o.Host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  o.Origin = std::string(parsed->scheme()) + "://" + o.Host;
  if (parsed->has_port()) o.Origin += ":" + std::string(parsed->port());
  return o;
}

}  // namespace latchkey
