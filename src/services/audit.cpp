#include "services/audit.h"

#include <boost/json.hpp>

#include "util/log.h"

namespace latchkey::services {

void Audit(std::string_view actor, std::string_view action, std::string_view subject_key, std::string_view subject) {
  boost::json::object o;
  o["audit"] = action;
  o["actor"] = actor;
  o[subject_key] = subject;
  LogLine(boost::json::serialize(o));
}

}  // namespace latchkey::services
