/*
 * Turns one administrative change into a flat JSON object and hands it to LogLine as a single
 * string.
 */
#include "services/audit.h"

#include <boost/json.hpp>

#include "util/log.h"

namespace latchkey::services {

void Audit(std::string_view actor, std::string_view action, std::initializer_list<AuditSubject> subjects) {
  boost::json::object o;
  o["audit"] = action;
  o["actor"] = actor;
  // A repeated key, or one named audit or actor, replaces the value set before it.
  for (const auto& [key, value] : subjects) o[key] = value;
  LogLine(boost::json::serialize(o));
}

}  // namespace latchkey::services
