// Reading position listings in HTTP tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/app.h"

namespace latchkey::testing {

// A position listing as "code|name|description|permission codes" lines; an
// absent description shows as <none>.
inline std::vector<std::string> positionLines(const HttpResult& r) {
  std::vector<std::string> out;
  boost::json::value v = r.JSON();
  if (!v.is_array()) {
    ADD_FAILURE() << "not a list: " << r.body;
    return out;
  }
  for (const auto& e : v.as_array()) {
    const auto& o = e.as_object();
    std::string line = std::string(o.at("code").as_string()) + "|" + std::string(o.at("name").as_string()) + "|";
    const auto* description = o.if_contains("description");
    line += description ? std::string(description->as_string()) : "<none>";
    line += "|";
    const auto& permissions = o.at("permissions");
    if (!permissions.is_array()) {
      ADD_FAILURE() << "permissions not a list: " << r.body;
      continue;
    }
    std::string codes;
    for (const auto& p : permissions.as_array()) {
      if (!codes.empty()) codes += ",";
      codes += std::string(p.as_object().at("code").as_string());
    }
    out.push_back(line + codes);
  }
  return out;
}

}  // namespace latchkey::testing
