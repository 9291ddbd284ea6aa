#include <cctype>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>

#include "http/server_impl.h"

namespace latchkey::http {

std::string internal::LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using internal::LowerFirst;

struct HostPort {
  std::string host;
  unsigned short port = 0;
};

Result<HostPort> SplitHostPort(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(NewError("address " + std::string(addr) + ": missing port in address"));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Fail(NewError("address " + std::string(addr) + ": missing ']' in address"));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(NewError("address " + std::string(addr) + ": too many colons in address"));
  }
  unsigned int value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || ptr != port.data() + port.size() || value > 65535) {
    return Fail(NewError("address " + std::string(addr) + ": invalid port"));
  }
  return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

}  // namespace

Error Server::Impl::Listen() {
  const std::string prefix = "listen tcp " + options.addr + ": ";
  auto hp = SplitHostPort(options.addr);
  if (!hp) return latchkey::Fail(NewError(prefix + ErrorText(hp.error())));

  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates.emplace_back(tcp::v6(), hp->port);  // dual-stack where the system offers IPv6
    candidates.emplace_back(tcp::v4(), hp->port);
  } else {
    beast::error_code ec;
    auto addr = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(addr, hp->port);
    } else {
      tcp::resolver resolver(*contexts.front());
      auto results = resolver.resolve(hp->host, std::to_string(hp->port), ec);
      if (ec || results.empty()) {
        return latchkey::Fail(NewError(prefix + "lookup " + hp->host + ": " + LowerFirst(ec.message())));
      }
      candidates.push_back(results.begin()->endpoint());
    }
  }

  std::string failure_text;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    beast::error_code ec;
    acceptor->open(ep.protocol(), ec);
    if (ec) {
      failure_text = prefix + "socket: " + LowerFirst(ec.message());
      continue;  // no IPv6: fall back to IPv4
    }
    if (hp->host.empty() && ep.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(ep, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor->close(ignored);
      failure_text = prefix + "bind: " + LowerFirst(ec.message());
      // A system with IPv6 switched off refuses the IPv6 wildcard; a port in
      // use is taken for both families.
      if (ec != asio::error::address_in_use && i + 1 < candidates.size()) continue;
      return latchkey::Fail(NewError(failure_text));
    }
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor->close(ignored);
      return latchkey::Fail(NewError(prefix + "listen: " + LowerFirst(ec.message())));
    }
    listening = true;
    return Ok();
  }
  return latchkey::Fail(NewError(failure_text));
}

}  // namespace latchkey::http
