// Headers that name the client and its language: X-Forwarded-For and
// X-Real-IP behind trusted proxies, X-Locale and Accept-Language. The input is
// six lines: the trusted-proxy list, the peer address, X-Forwarded-For,
// X-Real-IP, X-Locale and Accept-Language (an empty line sends no header).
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
  const std::string ip = http::ResolveClientIP(req, peer, *trusted);

  // The peer comes from the socket, a link-local one with its zone, which
  // names no client; an address that is none names no client either.
  const std::string peer_plain = http::NormalizeIP(std::string_view(peer).substr(0, peer.find('%')));
  if (peer_plain.empty()) {
    FUZZ_CHECK(ip.empty());
    return;
  }
  // The client is the peer, or, behind a trusted peer, one of the entries of
  // X-Forwarded-For, or X-Real-IP when no X-Forwarded-For came; each in its
  // plain form.
  bool found = ip == peer_plain;
  if (!found) {
    FUZZ_CHECK(trusted->Contains(peer_plain));
    if (xff) {
      for (const auto& entry : Entries(*xff)) found = found || http::NormalizeIP(entry) == ip;
    } else if (real) {
      found = http::NormalizeIP(Trim(*real)) == ip;
    }
  }
  FUZZ_CHECK(found);
  FUZZ_CHECK(!ip.empty());
  FUZZ_CHECK(http::NormalizeIP(ip) == ip);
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
