// Headers that name the client and its language: X-Forwarded-For and
// X-Real-IP behind trusted proxies, X-Locale and Accept-Language. The input is
// six lines: the trusted-proxy list, the peer address, X-Forwarded-For,
// X-Real-IP, X-Locale and Accept-Language (an empty line sends no header).
#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "handlers/positions_handler.h"
#include "http/client_ip.h"
#include "http/context.h"
#include "repositories/position_repository.h"

namespace {

namespace http = latchkey::http;

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

std::vector<std::string> Entries(std::string_view header) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = header.find(',');
    out.push_back(Trim(header.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    header.remove_prefix(comma + 1);
  }
}

// The header's stored value, or nullopt when the request carries none.
std::optional<std::string> SetHeader(http::Request& req, std::string_view name, std::string_view value) {
  if (value.empty()) return std::nullopt;
  try {
    req.set(name, value);
  } catch (...) {
    return std::nullopt;
  }
  return std::string(req[name]);
}

void CheckClientIP(const std::vector<std::string_view>& lines) {
  auto trusted = http::TrustedProxies::Parse(lines[0]);
  if (!trusted) return;
  http::Request req{http::beast_http::verb::get, "/", 11};
  auto xff = SetHeader(req, "X-Forwarded-For", lines[2]);
  auto real = SetHeader(req, "X-Real-IP", lines[3]);
  const std::string peer(lines[1]);
  // A peer address with a zone ("fe80::1%eth0") is read by the service as no
  // address at all; that is checked nowhere here.
  if (peer.find('%') != std::string::npos) return;
  const std::string ip = http::ResolveClientIP(req, peer, *trusted);

  boost::system::error_code ec;
  const auto peer_addr = boost::asio::ip::make_address(peer, ec);
  if (ec) {
    // The peer address comes from the socket; one that is no address names
    // no client.
    FUZZ_CHECK(ip.empty());
    return;
  }
  // The client is the peer, or one of the entries of a header that a
  // trusted peer sent.
  // The peer in its plain form: an IPv4 client of a dual-stack socket is
  // shown as IPv4.
  std::string peer_plain = peer_addr.to_string();
  if (peer_addr.is_v6() && peer_addr.to_v6().is_v4_mapped()) {
    peer_plain = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer_addr.to_v6()).to_string();
  }
  bool found = ip == peer_plain;
  if (!found) {
    FUZZ_CHECK(trusted->Contains(peer));
    for (const auto& header : {xff, real}) {
      if (!header) continue;
      for (const auto& entry : Entries(*header)) found = found || entry == ip;
    }
  }
  FUZZ_CHECK(found);
  FUZZ_CHECK(!ip.empty());
  boost::asio::ip::make_address(ip, ec);
  FUZZ_CHECK(!ec);
}

void CheckLocale(const std::vector<std::string_view>& lines) {
  http::Request req{http::beast_http::verb::get, "/", 11};
  auto locale_header = SetHeader(req, "X-Locale", lines[4]);
  auto language = SetHeader(req, "Accept-Language", lines[5]);
  http::Context c(std::move(req), "127.0.0.1");
  const std::string locale = latchkey::handlers::localeFromRequest(c);
  // The first header that says something, else the default.
  std::string want = "en";
  if (language && !language->empty()) want = *language;
  if (locale_header && !locale_header->empty()) want = *locale_header;
  FUZZ_CHECK(locale == want);
  // What the store is given is always valid UTF-8, and lower-casing is done
  // once and for all.
  const std::string lower = latchkey::repositories::LowerLocale(locale);
  FUZZ_CHECK(latchkey::fuzz::ValidUTF8(lower));
  FUZZ_CHECK(latchkey::repositories::LowerLocale(lower) == lower);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = latchkey::fuzz::SplitN(latchkey::fuzz::Text(data, size), "\n", 6);
  CheckClientIP(lines);
  CheckLocale(lines);
  // The lower-casing also sees the raw bytes, beyond what a header may hold.
  const std::string lower = latchkey::repositories::LowerLocale(latchkey::fuzz::Text(data, size));
  FUZZ_CHECK(latchkey::fuzz::ValidUTF8(lower));
  return 0;
}
