// Builds in-memory requests for tests that run the router without sockets.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"

namespace latchkey::testing {

inline http::Request MakeRequest(std::string_view method, std::string_view target, std::string body = "",
                                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

}  // namespace latchkey::testing
