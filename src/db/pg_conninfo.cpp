/*
 * Splits a connection string, in URL or key=value form, into the pool's own options and the text
 * that libpq is to read. The form picks one of two splitters, each of which cuts the pool
 * parameters out of the text and collects them as key and value pairs. Those pairs are then
 * checked and written over the default options, and the remaining text is parsed by libpq for
 * validation and for its connect_timeout. The first failure ends the work and is returned, so no
 * partly filled settings reach the caller. No connection is opened here.
 */
#include "db/pg_conninfo.h"

#include <libpq-fe.h>

#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "util/duration.h"

namespace latchkey::db::internal {
namespace {

// Without connect_timeout an unreachable host would otherwise be waited for
// as long as the operating system keeps trying.
constexpr std::chrono::seconds kDefaultConnectTimeout{10};

// Exact, case-sensitive match: a misspelt pool key is not cut out, so it reaches libpq, which
// rejects options it doesn't know. A key added here also needs its own branch in applyPoolParams,
// whose last branch takes whatever is left as the idle time.
bool isPoolKey(std::string_view key) {
  return key == "pool_max_conns" || key == "pool_min_conns" || key == "pool_max_conn_lifetime" ||
         key == "pool_max_conn_idle_time";
}

bool isURL(std::string_view s) { return s.starts_with("postgresql://") || s.starts_with("postgres://"); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Yields nullopt for a '%' without two hex digits after it. "%2F" gives 2 * 16 + 15 = 47, which is
// '/'. A '+' stays a plus and does not become a space.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

struct PoolParam {
  std::string key;
  std::string value;
};

// Removes the pool parameters from a URL's query, keeping every other
// parameter byte for byte.
Result<std::string> splitURL(std::string_view url, std::vector<PoolParam>& params) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string_view head = url.substr(0, q);
  std::string_view query = url.substr(q + 1);
  std::string fragment;
  // The fragment is set aside before the query is split, so that it doesn't end up in the last
  // parameter's value; it is put back at the end.
  if (size_t hash = query.find('#'); hash != std::string_view::npos) {
    fragment = std::string(query.substr(hash));
    query = query.substr(0, hash);
  }
  std::vector<std::string_view> kept;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty parts, as in "a=1&&b=2", are dropped.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // The key is compared in decoded form, so "pool%5Fmax_conns" counts as a pool key too. A key
    // that cannot be decoded is kept for libpq to judge.
    auto key = percentDecode(part.substr(0, eq));
    if (key && isPoolKey(*key)) {
      auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (!value) return Fail(NewError("invalid percent-encoding in " + *key));
      params.push_back({*key, *value});
      continue;
    }
    kept.push_back(part);
  }
  std::string out(head);
  for (size_t i = 0; i < kept.size(); ++i) {
    // The separators are written anew because the first parameter may have been removed:
    // "?pool_max_conns=8&sslmode=require" becomes "?sslmode=require", and with nothing kept the
    // '?' goes as well.
    out += i == 0 ? '?' : '&';
    out += kept[i];
  }
  return out + fragment;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Removes the pool parameters from a key=value string, following libpq's
// quoting rules (single quotes, backslash escapes) to find where each pair
// ends. Everything else is left for PQconninfoParse to judge.
Result<std::string> splitKeyValues(std::string_view s, std::vector<PoolParam>& params) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) break;
    size_t start = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    std::string key(s.substr(start, i - start));
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size() || s[i] != '=') {
      // Not a pair at all; keep the rest as it is so libpq reports it.
      out += ' ';
      out += s.substr(start);
      break;
    }
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    // The unescaped value is used for pool keys alone; for other keys this scan serves to find the
    // end of the pair, so that a quoted "pool_max_conns=9" inside a password isn't taken for a
    // parameter.
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value.push_back(s[i++]);
        }
      }
      if (!closed) return Fail(NewError("unterminated quoted string in connection info string"));
    } else {
      while (i < s.size() && !isSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value.push_back(s[i + 1]);
          i += 2;
        } else {
          value.push_back(s[i++]);
        }
      }
    }
    if (isPoolKey(key)) {
      params.push_back({key, value});
      continue;
    }
    if (!out.empty()) out += ' ';
    // Copies the source text from key to end of value, quotes and escapes included, since libpq
    // will unquote it itself.
    out += s.substr(start, i - start);
  }
  return out;
}

// The whole value must be a number that fits an int: "8x", "+8", " 8" and the empty text all fail.
Result<int> parseInt(const PoolParam& p) {
  int v = 0;
  const char* first = p.value.data();
  const char* last = first + p.value.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (p.value.empty() || ec != std::errc() || ptr != last) {
    return Fail(NewError("cannot parse " + p.key + ": \"" + p.value + "\" is not a whole number"));
  }
  return v;
}

Result<std::chrono::seconds> parseDurationParam(const PoolParam& p) {
  auto d = ParseDuration(p.value);
  if (!d) return Fail(Wrap("cannot parse " + p.key + ": ", d.error()));
  if (d->count() < 0) return Fail(NewError("cannot parse " + p.key + ": negative duration \"" + p.value + "\""));
  // Whole seconds are what the pool counts in; a shorter non-zero limit
  // rounds up rather than becoming no limit at all.
  return std::chrono::ceil<std::chrono::seconds>(*d);
}

// Parameters apply in the order given, so the last of a repeated key wins, though each one must be
// valid.
Error applyPoolParams(const std::vector<PoolParam>& params, PoolOptions& opts) {
  for (const auto& p : params) {
    if (p.key == "pool_max_conns") {
      ASSIGN_OR_RETURN(int v, parseInt(p));
      if (v < 1) return NewError("pool_max_conns too small: " + p.value);
      opts.max_conns = v;
    } else if (p.key == "pool_min_conns") {
      ASSIGN_OR_RETURN(int v, parseInt(p));
      if (v < 0) return NewError("pool_min_conns too small: " + p.value);
      opts.min_conns = v;
    } else if (p.key == "pool_max_conn_lifetime") {
      ASSIGN_OR_RETURN(opts.max_conn_lifetime, parseDurationParam(p));
    } else {
      ASSIGN_OR_RETURN(opts.max_conn_idle_time, parseDurationParam(p));
    }
  }
  // Compared only after the loop, since the two keys may come in either order. The default maximum
  // counts too: a minimum of 8 fails against a default of 4 unless the maximum is also raised.
  if (opts.min_conns > opts.max_conns) {
    return NewError("pool_min_conns (" + std::to_string(opts.min_conns) + ") is larger than pool_max_conns (" +
                    std::to_string(opts.max_conns) + ")");
  }
  return Ok();
}

std::string trimRight(std::string s) {
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  return s;
}

// Validates the libpq part and reads connect_timeout out of it.
Result<std::chrono::milliseconds> checkWithLibpq(const std::string& conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (opts == nullptr) {
    // trimRight copies the message, stripped of libpq's trailing newline, before the original is
    // freed.
    std::string text = errmsg != nullptr ? trimRight(errmsg) : std::string("out of memory");
    if (errmsg != nullptr) PQfreemem(errmsg);
    return Fail(NewError(std::move(text)));
  }
  // Frees the option array on every return below; val points into it and must not outlive it.
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> guard(opts, &PQconninfoFree);
  std::chrono::milliseconds timeout = kDefaultConnectTimeout;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // PQconninfoParse fills in no defaults, so a null val means the string didn't set the option
    // and kDefaultConnectTimeout stands.
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    int secs = 0;
    std::string_view val(o->val);
    auto [ptr, ec] = std::from_chars(val.data(), val.data() + val.size(), secs);
    if (ec != std::errc() || ptr != val.data() + val.size()) {
      return Fail(
          NewError("invalid integer value \"" + std::string(val) + "\" for connection option \"connect_timeout\""));
    }
    // libpq's own reading: zero or less waits forever, and 1 means 2.
    if (secs <= 0) {
      timeout = std::chrono::milliseconds(0);
    } else {
      timeout = std::chrono::seconds(secs < 2 ? 2 : secs);
    }
  }
  return timeout;
}

}  // namespace

Result<ConnSettings> ParseConnSettings(std::string_view conninfo, int default_max_conns) {
  std::vector<PoolParam> params;
  ConnSettings out;
  // Set before the parameters are applied, so that pool_max_conns can override it and the minimum
  // is checked against it.
  out.options.max_conns = default_max_conns;
  if (isURL(conninfo)) {
    ASSIGN_OR_RETURN(out.libpq_conninfo, splitURL(conninfo, params));
  } else {
    ASSIGN_OR_RETURN(out.libpq_conninfo, splitKeyValues(conninfo, params));
  }
  TRY_ERR(applyPoolParams(params, out.options));
  // Must get the stripped text, as libpq would refuse the pool keys. A resulting timeout of zero
  // means waiting without limit.
  ASSIGN_OR_RETURN(out.connect_timeout, checkWithLibpq(out.libpq_conninfo));
  return out;
}

}  // namespace latchkey::db::internal
