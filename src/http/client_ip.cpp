#include "http/client_ip.h"

#include <array>
#include <charconv>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace latchkey::http {
namespace {

using boost::asio::ip::address;

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Dotted decimal with exactly four parts of one to three digits each;
// leading zeros are read as decimal, never as octal.
std::optional<address> parseIPv4(std::string_view text) {
  boost::asio::ip::address_v4::bytes_type bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto dot = text.find('.');
    if ((dot == std::string_view::npos) != (i + 1 == bytes.size())) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc{} || ptr != part.data() + part.size() || value > 255) {
      return std::nullopt;
    }
    bytes[i] = static_cast<unsigned char>(value);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return address(boost::asio::ip::address_v4(bytes));
}

// The address as written: IPv4 or IPv6 (hexadecimal digits of any case); a
// zone, brackets or a port make it no address.
std::optional<address> parseWritten(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  if (text.find(':') == std::string_view::npos) return parseIPv4(text);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address_v6(text, ec);
  if (ec) return std::nullopt;
  return address(addr);
}

// The address in its plain form: IPv4-mapped IPv6 addresses count as IPv4.
std::optional<address> ParseIP(std::string_view text) {
  auto addr = parseWritten(text);
  if (addr && addr->is_v6() && addr->to_v6().is_v4_mapped()) {
    return address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr->to_v6()));
  }
  return addr;
}

std::vector<unsigned char> Bytes(const address& addr) {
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
    std::optional<address> addr = prefix ? parseWritten(ip_text) : ParseIP(ip_text);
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

std::string NormalizeIP(std::string_view text) {
  auto addr = ParseIP(text);
  return addr ? addr->to_string() : std::string();
}

namespace {

// X-Forwarded-For: every line of the header is one part of a single list.
// Each proxy appends the address it got the request from, so the list is
// read from its right end: trusted proxies are passed over, and the first
// address that is none is the client. An entry that is no address stops the
// walk at the trusted proxy that handed it on (the peer when that is the
// last entry), and a list of trusted proxies alone names its first entry.
std::optional<std::string> fromForwardedFor(const Request& request, const TrustedProxies& trusted) {
  std::vector<std::string_view> items;
  auto [first, last] = request.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    std::string_view line = it->value();
    for (;;) {
      const auto comma = line.find(',');
      // Empty elements of a list are no entries.
      if (std::string_view item = Trim(line.substr(0, comma)); !item.empty()) items.push_back(item);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  std::optional<std::string> nearest_trusted;
  for (std::size_t i = items.size(); i-- > 0;) {
    const std::string ip = NormalizeIP(items[i]);
    if (ip.empty()) break;
    if (!trusted.Contains(ip)) return ip;
    nearest_trusted = ip;
  }
  return nearest_trusted;
}

}  // namespace

std::string ResolveClientIP(const Request& request, std::string_view peer_ip, const TrustedProxies& trusted) {
  // A link-local peer comes with its zone, which names our own interface and
  // says nothing about the client.
  std::string peer = NormalizeIP(peer_ip.substr(0, peer_ip.find('%')));
  if (peer.empty() || trusted.Empty() || !trusted.Contains(peer)) return peer;

  if (request.count("X-Forwarded-For") > 0) return fromForwardedFor(request, trusted).value_or(peer);
  // X-Real-IP holds one address, set by the proxy in front; several lines of
  // it, or a list, are no such word.
  if (request.count("X-Real-IP") == 1) {
    if (std::string ip = NormalizeIP(Trim(request.find("X-Real-IP")->value())); !ip.empty()) return ip;
  }
  return peer;
}

std::string AddressBlock(std::string_view ip, int ipv6_prefix) {
  auto addr = ParseIP(ip);
  if (!addr) return std::string(ip);
  if (addr->is_v4() || ipv6_prefix >= 128) return addr->to_string();
  auto bytes = addr->to_v6().to_bytes();
  int bits = std::max(ipv6_prefix, 0);
  for (auto& b : bytes) {
    b = static_cast<unsigned char>(bits >= 8 ? b : bits <= 0 ? 0 : b & (0xFF << (8 - bits)));
    bits -= 8;
  }
  return boost::asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(std::max(ipv6_prefix, 0));
}

}  // namespace latchkey::http
