#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "handlers/positions_handler.h"

namespace latchkey::handlers {
namespace {

http::Context contextWith(const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Request req{http::beast_http::verb::get, "/api/v1/admin/positions", 11};
  for (const auto& [name, value] : headers) req.insert(name, value);
  return http::Context(std::move(req), "127.0.0.1");
}

TEST(LocaleFromRequest, PicksHeaderInOrderAndKeepsValueAsSent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      {"no headers", {}, "en"},
      {"x-locale", {{"X-Locale", "ru"}}, "ru"},
      {"x-locale is not lower-cased", {{"X-Locale", "RU"}}, "RU"},
      {"header name in any case", {{"x-locale", "de"}}, "de"},
      {"x-locale wins over accept-language", {{"Accept-Language", "de"}, {"X-Locale", "fr"}}, "fr"},
      {"empty x-locale falls through", {{"X-Locale", ""}, {"Accept-Language", "de"}}, "de"},
      {"accept-language taken whole", {{"Accept-Language", "ru-RU,ru;q=0.9"}}, "ru-RU,ru;q=0.9"},
      {"empty accept-language", {{"Accept-Language", ""}}, "en"},
      {"first of several x-locale headers", {{"X-Locale", "ru"}, {"X-Locale", "de"}}, "ru"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx = contextWith(c.headers);
    EXPECT_EQ(localeFromRequest(ctx), c.want);
  }
}

}  // namespace
}  // namespace latchkey::handlers
