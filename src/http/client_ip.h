// The client address of a request: the peer's address unless the peer is a
// trusted proxy. Behind one, X-Forwarded-For (all its lines as one list) is
// read from its right end: the first address that is no trusted proxy names
// the client. X-Real-IP counts only when no X-Forwarded-For was sent.
// Addresses come out in one plain form, so that one client has one text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "util/error.h"

namespace latchkey::http {

// A set of IP addresses and CIDR ranges (IPv4 and IPv6).
class TrustedProxies {
 public:
  // Comma-separated addresses and CIDR ranges; blanks around entries are
  // ignored; the empty text trusts none.
  static Result<TrustedProxies> Parse(std::string_view list);
  bool Contains(std::string_view ip) const;
  bool Empty() const { return ranges_.empty(); }

 private:
  struct Range {
    std::vector<unsigned char> addr;  // 4 or 16 bytes
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

// The address in its plain form (lower case, IPv6 compressed, IPv4 without
// leading zeros, an IPv4-mapped IPv6 address as IPv4), or the empty text when
// text is no IP address. A zoned address is none.
std::string NormalizeIP(std::string_view text);

// The client address in plain form; empty when the peer's address cannot be
// read. The peer's own zone (a link-local peer) is dropped.
std::string ResolveClientIP(const Request& request, std::string_view peer_ip, const TrustedProxies& trusted);

// How a client is counted: an IPv4 address as itself, an IPv6 address by the
// network of its first ipv6_prefix bits ("2001:db8:1:2::/64"), since one
// subscriber holds a whole such network. Anything else stays as it is.
std::string AddressBlock(std::string_view ip, int ipv6_prefix);

}  // namespace latchkey::http
