// Path decoding and route matching. The input is "METHOD target": the router
// holds the service's route patterns, each answering with what it matched.
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "http/context.h"
#include "http/router.h"
#include "util/form_encoding.h"

namespace {

namespace http = latchkey::http;

constexpr std::pair<const char*, const char*> kRoutes[] = {
    {"GET", "/oauth/authorize"},
    {"GET", "/oauth/session/:token"},
    {"POST", "/oauth/session/login"},
    {"POST", "/oauth/session/attach"},
    {"POST", "/oauth/session/approve"},
    {"POST", "/oauth/token"},
    {"POST", "/oauth/revoke"},
    {"POST", "/oauth/introspect"},
    {"POST", "/api/v1/auth/register"},
    {"POST", "/api/v1/auth/refresh"},
    {"GET", "/api/v1/me"},
    {"PATCH", "/api/v1/me"},
    {"DELETE", "/api/v1/me"},
    {"GET", "/api/v1/me/consents"},
    {"DELETE", "/api/v1/me/consent/:clientId"},
    {"GET", "/api/v1/me/positions"},
    {"GET", "/api/v1/admin/permissions"},
    {"POST", "/api/v1/admin/permissions"},
    {"PUT", "/api/v1/admin/permissions/:code"},
    {"DELETE", "/api/v1/admin/permissions/:code"},
    {"GET", "/api/v1/admin/positions"},
    {"POST", "/api/v1/admin/positions"},
    {"PUT", "/api/v1/admin/positions/:code"},
    {"DELETE", "/api/v1/admin/positions/:code"},
    {"POST", "/api/v1/admin/positions/:code/permissions"},
    {"DELETE", "/api/v1/admin/positions/:code/permissions/:permissionCode"},
    {"POST", "/api/v1/admin/users/:userId/positions"},
    {"DELETE", "/api/v1/admin/users/:userId/positions/:code"},
    // Static and parameter segments at the same level.
    {"GET", "/api/v1/admin/positions/:code"},
    {"GET", "/api/v1/admin/positions/all"},
};

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Each route answers 200 with its pattern; the checks run inside the handler,
// where the context is.
void Matched(http::Context& c) {
  const std::string& pattern = c.FullPath();
  FUZZ_CHECK(!pattern.empty());
  const auto want = Segments(pattern);
  const auto have = Segments(c.Path());
  FUZZ_CHECK(want.size() == have.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with(':')) {
      const std::string value = c.Param(std::string_view(want[i]).substr(1));
      FUZZ_CHECK(!value.empty());
      FUZZ_CHECK(value.find('/') == std::string::npos);
      FUZZ_CHECK(value == have[i]);
    } else {
      FUZZ_CHECK(want[i] == have[i]);
    }
  }
  // Every query parameter reads as its first value.
  const std::string_view target = c.Req().target();
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    const latchkey::FormFields fields = latchkey::ParseURLEncoded(target.substr(q + 1));
    for (const auto& [name, value] : fields) {
      const auto first = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
      FUZZ_CHECK(c.Query(name) == first->second);
      FUZZ_CHECK(c.FormValue(name) == first->second);
    }
  }
  c.Data(200, "text/plain", pattern);
}

const http::Router& TheRouter() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    r->Use([](http::Context& c) { c.Next(); });
    for (const auto& [method, pattern] : kRoutes) r->Handle(method, pattern, {Matched});
    return r;
  }();
  return *router;
}

http::Response Dispatch(std::string_view method, std::string_view target) {
  http::Request req;
  req.version(11);
  req.method_string(method);
  req.target(target);
  return TheRouter().Dispatch(std::move(req), "127.0.0.1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = latchkey::fuzz::SplitN(latchkey::fuzz::Text(data, size), "\n", 2)[0];
  const auto parts = latchkey::fuzz::SplitN(line, " ", 2);
  http::Response res;
  try {
    res = Dispatch(parts[0], parts[1]);
  } catch (const std::invalid_argument&) {
    return 0;  // a method no request line can carry
  }
  const unsigned status = res.result_int();
  FUZZ_CHECK(status == 200 || status == 404 || status == 301 || status == 307 || status == 400);
  // Exactly the paths in other spellings than the normal one are refused.
  const bool normal =
      http::IsNormalPath(http::Context(http::Request(http::beast_http::verb::get, parts[1], 11), "").Path());
  FUZZ_CHECK((status == 400) == !normal);
  if (status == 301 || status == 307) {
    FUZZ_CHECK((status == 301) == (parts[0] == "GET"));
    // A redirect leads to a route, and only differs by the trailing slash.
    const std::string location(res[http::beast_http::field::location]);
    FUZZ_CHECK(location.starts_with('/'));
    http::Response next = Dispatch(parts[0], location);
    FUZZ_CHECK(next.result_int() == 200);
    http::Context original(http::Request(http::beast_http::verb::get, parts[1], 11), "");
    http::Context target(http::Request(http::beast_http::verb::get, location, 11), "");
    const std::string& a = original.Path();
    const std::string& b = target.Path();
    FUZZ_CHECK(a + "/" == b || b + "/" == a);
  }
  return 0;
}
