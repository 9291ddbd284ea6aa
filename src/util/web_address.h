// The rules for an address the service sends browsers to or names as its
// own (client redirect addresses, the issuer): parsed strictly and compared
// exactly, never decoded or resolved, so that no spelling of another host
// passes for a loopback one.
#pragma once

#include <string>
#include <string_view>

namespace latchkey {

// Why uri is no such address ("is not an absolute address", ...), or the
// empty text when it is one: an absolute address without user name, password
// or fragment, with a port of 1 to 65535 when one is given, over https, or
// over http when its host is exactly localhost, 127.0.0.1 or [::1] (so
// neither 127.0.0.1.evil.example nor [::1%25eth0]).
std::string WebAddressProblem(std::string_view uri);

// The host of an absolute address in lower case, and its origin (scheme,
// host and port as written, "https://id.example.com:8443"); both empty when
// uri does not parse.
struct WebOrigin {
  std::string Host;
  std::string Origin;
};
WebOrigin WebOriginOf(std::string_view uri);

}  // namespace latchkey
