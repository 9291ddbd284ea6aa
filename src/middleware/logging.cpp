#include "middleware/logging.h"

#include <chrono>
#include <exception>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "middleware/session_paths.h"
#include "models/api_error.h"
#include "util/log.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace latchkey::middleware {
namespace {

// The serializer leaves these as they are; writing them escaped keeps a log
// line safe to embed in HTML and JavaScript. They can only occur inside
// strings, since the member names are fixed.
std::string EscapeForHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char ch = json[i];
    if (ch == '<') {
      out.append("\\u003c");
    } else if (ch == '>') {
      out.append("\\u003e");
    } else if (ch == '&') {
      out.append("\\u0026");
    } else if (ch == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out.append(json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// An attached error as the log shows it: its text, and for a server error
// also its cause, so that the log says why the request failed. Causes are
// store and library failures, which hold no secret.
std::string loggedError(const Error& err) {
  const models::APIError* api = models::AsAPIErrorRecord(err);
  if (api == nullptr || api->Code() < 500 || !api->Cause()) return ErrorText(err);
  return api->Slug() + ": " + ErrorText(api->Cause());
}

}  // namespace

std::string EncodeLogEntry(const http::Context& c, long long duration_ns) {
  boost::json::object entry;
  entry["request_id"] = SanitizeUTF8(c.request_id);
  entry["method"] = SanitizeUTF8(c.Method());
  entry["path"] = SanitizeUTF8(LoggedPath(c.Path()));
  entry["status"] = c.ResponseStatus();
  entry["duration_ms"] = duration_ns;
  if (c.user_id) entry["user_id"] = ToString(*c.user_id);
  entry["client_ip"] = SanitizeUTF8(c.ClientIP());
  entry["user_agent"] = SanitizeUTF8(c.Header("User-Agent").value_or(""));
  if (!c.Errors().empty()) {
    boost::json::array errors;
    for (const Error& err : c.Errors()) errors.emplace_back(SanitizeUTF8(loggedError(err)));
    entry["errors"] = std::move(errors);
  }
  return EscapeForHTML(boost::json::serialize(entry));
}

http::HandlerFunc LoggingMiddleware() {
  return [](http::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.request_id = ToString(NewPlainUUID());
    // A failure of a later handler passes through unlogged; recovery answers it.
    c.Next();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    std::string line;
    try {
      line = EncodeLogEntry(c, elapsed.count());
    } catch (const std::exception& e) {
      line = std::string("failed to marshal log entry: ") + e.what();
    }
    LogLine(line);
  };
}

}  // namespace latchkey::middleware
