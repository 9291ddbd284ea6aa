#include "http/client_ip.h"

#include <charconv>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace latchkey::http {
namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The address in its plain form: IPv4-mapped IPv6 addresses count as IPv4,
// and zoned addresses are no addresses here.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()));
  }
  return addr;
}

std::vector<unsigned char> Bytes(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = addr.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;

    std::string_view ip_text = entry;
    std::optional<int> prefix;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
      ip_text = entry.substr(0, slash);
      std::string_view bits = entry.substr(slash + 1);
      int value = -1;
      auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
      if (bits.empty() || ec != std::errc{} || ptr != bits.data() + bits.size()) {
        return Fail(NewError("invalid trusted proxy \"" + std::string(entry) + "\": bad prefix length"));
      }
      prefix = value;
    }
    // A range keeps the family it is written in; a single address is read in
    // its plain form.
    std::optional<boost::asio::ip::address> addr = ParseIP(ip_text);
    if (addr && prefix) {
      boost::system::error_code ec;
      addr = boost::asio::ip::make_address(ip_text, ec);
    }
    if (!addr) return Fail(NewError("invalid trusted proxy \"" + std::string(entry) + "\": not an IP address"));
    Range range;
    range.addr = Bytes(*addr);
    const int max_bits = static_cast<int>(range.addr.size() * 8);
    range.prefix = prefix.value_or(max_bits);
    if (range.prefix < 0 || range.prefix > max_bits) {
      return Fail(NewError("invalid trusted proxy \"" + std::string(entry) + "\": bad prefix length"));
    }
    out.ranges_.push_back(std::move(range));
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  auto addr = ParseIP(ip);
  if (!addr) return false;
  const std::vector<unsigned char> bytes = Bytes(*addr);
  for (const Range& r : ranges_) {
    if (r.addr.size() != bytes.size()) continue;
    int bits = r.prefix;
    bool match = true;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
      const auto mask = static_cast<unsigned char>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
      if ((bytes[i] & mask) != (r.addr[i] & mask)) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

namespace {

// Reads a forwarding header from its last entry towards its first: the first
// entry that is no trusted proxy names the client, and when all are trusted
// the first entry does. A non-IP entry met on the way gives no answer.
std::optional<std::string> FromHeader(std::string_view header, const TrustedProxies& trusted) {
  if (header.empty()) return std::nullopt;
  std::vector<std::string_view> items;
  for (;;) {
    const auto comma = header.find(',');
    items.push_back(Trim(header.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  for (std::size_t i = items.size(); i-- > 0;) {
    if (!ParseIP(items[i])) break;
    if (i == 0 || !trusted.Contains(items[i])) return std::string(items[i]);
  }
  return std::nullopt;
}

}  // namespace

std::string ResolveClientIP(const Request& request, std::string_view peer_ip, const TrustedProxies& trusted) {
  auto peer = ParseIP(peer_ip);
  if (!peer) return "";
  if (!trusted.Empty() && trusted.Contains(peer_ip)) {
    for (std::string_view name : {std::string_view("X-Forwarded-For"), std::string_view("X-Real-IP")}) {
      auto it = request.find(name);
      if (it == request.end()) continue;
      if (auto ip = FromHeader(it->value(), trusted)) return *ip;
    }
  }
  return peer->to_string();
}

}  // namespace latchkey::http
