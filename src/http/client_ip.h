// The client address of a request: the peer's address unless the peer is a
// trusted proxy, in which case X-Forwarded-For (read from its last entry
// towards its first) and then X-Real-IP name the client.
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

std::string ResolveClientIP(const Request& request, std::string_view peer_ip, const TrustedProxies& trusted);

}  // namespace latchkey::http
