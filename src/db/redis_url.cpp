#include "db/redis_url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>

namespace latchkey::db {

namespace internal {

Result<int> ParseNonNegative(std::string_view text, std::string_view what) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return Fail(NewError("invalid " + std::string(what) + " \"" + std::string(text) + "\""));
  }
  return value;
}

}  // namespace internal

namespace {

using internal::ParseNonNegative;

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

Result<bool> parseBool(std::string_view text, std::string_view name) {
  const std::string v = lower(text);
  if (v.empty() || v == "true" || v == "1" || v == "yes") return true;
  if (v == "false" || v == "0" || v == "no") return false;
  return Fail(NewError("invalid value \"" + std::string(text) + "\" for option " + std::string(name)));
}

// The query options shared by every scheme; the sentinel_* options only
// where sentinels are named.
Error applyOptions(boost::urls::params_view params, bool db_in_path, RedisOptions& opts) {
  const bool sentinel = !opts.sentinels.empty();
  for (auto param : params) {
    const std::string key = lower(param.key);
    if (key == "db") {
      if (db_in_path) return NewError("database number given both in the path and as db");
      ASSIGN_OR_RETURN(opts.database, ParseNonNegative(param.value, "database number"));
    } else if (key == "password") {
      opts.password = param.value;
    } else if (key == "username" || key == "user") {
      opts.username = param.value;
    } else if (key == "pool_size") {
      ASSIGN_OR_RETURN(opts.pool_size, ParseNonNegative(param.value, "pool size"));
    } else if (key == "skip_verify" || key == "insecure_skip_verify") {
      ASSIGN_OR_RETURN(opts.tls_insecure_skip_verify, parseBool(param.value, key));
    } else if (sentinel && key == "sentinel_password") {
      opts.sentinel_password = param.value;
    } else if (sentinel && (key == "sentinel_username" || key == "sentinel_user")) {
      opts.sentinel_username = param.value;
    } else {
      return NewError("unknown option \"" + std::string(param.key) + "\"");
    }
  }
  return Ok();
}

Result<RedisAddress> parseHostPort(std::string_view text) {
  RedisAddress addr;
  std::string_view port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos)
      return Fail(NewError("malformed sentinel address \"" + std::string(text) + "\""));
    addr.host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(NewError("malformed sentinel address \"" + std::string(text) + "\""));
      port = rest.substr(1);
    }
  } else {
    size_t colon = text.rfind(':');
    addr.host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (addr.host.empty()) return Fail(NewError("missing sentinel host in \"" + std::string(text) + "\""));
  if (!port.empty() || text.ends_with(':')) {
    auto p = ParseNonNegative(port, "port");
    if (!p || *p == 0 || *p > 65535) return Fail(NewError("invalid port \"" + std::string(port) + "\""));
    addr.port = *p;
  }
  return addr;
}

// redis-sentinel://[user:password@]host1:port1[,host2:port2…]/master-name[?…]
// A list of hosts is no URL authority, so the list is cut out and the rest
// parsed as a URL around a placeholder host.
Result<RedisOptions> parseSentinelURL(std::string_view url) {
  constexpr std::string_view kScheme = "redis-sentinel://";
  std::string_view rest = url.substr(kScheme.size());
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  size_t at = authority.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
  std::string_view hosts = at == std::string_view::npos ? authority : authority.substr(at + 1);

  std::string rebuilt = "redis-sentinel://";
  if (at != std::string_view::npos) (rebuilt += userinfo) += '@';
  (rebuilt += "sentinels") += tail;
  auto parsed = boost::urls::parse_uri(rebuilt);
  if (!parsed) return Fail(NewError("malformed URL: " + parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  if (u.has_fragment()) return Fail(NewError("unexpected fragment"));

  RedisOptions opts;
  if (u.has_userinfo()) {
    opts.username = u.user();
    if (u.has_password()) opts.password = u.password();
  }
  size_t start = 0;
  while (start <= hosts.size()) {
    size_t comma = hosts.find(',', start);
    std::string_view one =
        hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    ASSIGN_OR_RETURN(RedisAddress addr, parseHostPort(one));
    opts.sentinels.push_back(std::move(addr));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const std::string path = u.path();
  if (path.size() < 2 || path.front() != '/' || path.find('/', 1) != std::string::npos) {
    return Fail(NewError("missing master name (redis-sentinel://host:port/master-name)"));
  }
  opts.master_name = path.substr(1);
  TRY_ERR(applyOptions(u.params(), false, opts));
  return opts;
}

}  // namespace

Result<RedisOptions> ParseRedisURL(std::string_view url) {
  if (lower(url.substr(0, std::string_view("redis-sentinel://").size())) == "redis-sentinel://") {
    return parseSentinelURL(url);
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(NewError("malformed URL: " + parsed.error().message()));
  const boost::urls::url_view& u = *parsed;

  RedisOptions opts;
  const std::string scheme = lower(u.scheme());
  if (scheme == "redis") {
    opts.transport = RedisOptions::Transport::kTCP;
  } else if (scheme == "rediss") {
    opts.transport = RedisOptions::Transport::kTLS;
  } else if (scheme == "unix") {
    opts.transport = RedisOptions::Transport::kUnix;
  } else {
    return Fail(NewError("unsupported scheme \"" + std::string(u.scheme()) +
                         "\" (want redis, rediss, unix or redis-sentinel)"));
  }
  if (u.has_fragment()) return Fail(NewError("unexpected fragment"));

  if (u.has_userinfo()) {
    opts.username = u.user();
    if (u.has_password()) opts.password = u.password();
  }

  bool db_in_path = false;
  const std::string path = u.path();
  if (opts.transport == RedisOptions::Transport::kUnix) {
    if (!u.host().empty() || u.has_port()) return Fail(NewError("a unix URL takes no host or port"));
    if (path.empty() || path.front() != '/') return Fail(NewError("missing unix socket path"));
    opts.path = path;
  } else {
    std::string host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string()
                                                                     : std::string(u.host_address());
    if (!host.empty()) opts.host = std::move(host);
    if (u.has_port()) {
      auto port = ParseNonNegative(u.port(), "port");
      if (!port || *port == 0 || *port > 65535) return Fail(NewError("invalid port \"" + std::string(u.port()) + "\""));
      opts.port = *port;
    }
    if (!path.empty() && path != "/") {
      if (path.front() != '/') return Fail(NewError("malformed URL path \"" + path + "\""));
      ASSIGN_OR_RETURN(opts.database, ParseNonNegative(std::string_view(path).substr(1), "database number"));
      db_in_path = true;
    }
  }

  TRY_ERR(applyOptions(u.params(), db_in_path, opts));
  return opts;
}

}  // namespace latchkey::db
