#include "middleware/error.h"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "middleware/session_paths.h"
#include "models/api_error.h"
#include "util/log.h"
#include "util/time.h"

namespace latchkey::middleware {

using http::Context;
using http::HandlerFunc;

namespace {

std::string FormatLatency(std::chrono::nanoseconds d) {
  const auto ns = static_cast<double>(d.count());
  char buf[32];
  if (d.count() < 1'000) {
    std::snprintf(buf, sizeof buf, "%lldns", static_cast<long long>(d.count()));
  } else if (d.count() < 1'000'000) {
    std::snprintf(buf, sizeof buf, "%.1fµs", ns / 1e3);
  } else if (d.count() < 1'000'000'000) {
    std::snprintf(buf, sizeof buf, "%.1fms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.2fs", ns / 1e9);
  }
  return buf;
}

// The access log's own date and time.
std::string AccessTimestamp() { return LocalTimeText("%Y/%m/%d - %H:%M:%S"); }

void ReportFailure(const Context& c, std::string_view what) {
  std::string line = "[Recovery] " + AccessTimestamp() + " " + std::string(c.Method()) + " \"" +
                     std::string(LoggedPath(c.Path())) + "\": handler failed: " + std::string(what) + "\n";
  WriteWhole(STDERR_FILENO, line);
  // The frames are those of the recovery point; they still show which
  // middlewares the failure passed through.
  void* frames[64];
  const int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

HandlerFunc errorMiddleware() {
  return [](Context& c) {
    c.Next();
    const auto& errors = c.Errors();
    if (errors.empty() || c.Written()) return;
    if (const models::APIError* api = models::AsAPIErrorRecord(errors.back())) {
      // Without a mail server trying again soon does not help.
      if (api->Code() == 503 && api->Slug() != models::ErrMailUnavailable->Slug()) {
        c.SetHeader("Retry-After", models::kUnavailableRetryAfter);
      }
      c.JSONText(api->Code(), api->JSON());
      return;
    }
    c.JSONText(models::ErrInternal->Code(), models::ErrInternal->JSON());
  };
}

HandlerFunc AccessLogMiddleware() {
  return [](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const auto latency = std::chrono::steady_clock::now() - start;
    std::string line = "[HTTP] " + AccessTimestamp() + " | " + std::to_string(c.ResponseStatus()) + " | " +
                       FormatLatency(latency) + " | " + c.ClientIP() + " | " + std::string(c.Method()) + " \"" +
                       std::string(LoggedPath(c.Path())) + "\"\n";
    // One write per line, so concurrent requests never interleave their lines.
    WriteWhole(STDOUT_FILENO, line);
  };
}

HandlerFunc RecoveryMiddleware() {
  return [](Context& c) {
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      ReportFailure(c, e.what());
    } catch (...) {
      ReportFailure(c, "unknown exception");
    }
    // Handlers before this one must not go on as if the chain had finished.
    c.Abort();
    if (!c.Written()) {
      c.Res().body().clear();
      c.Status(500);
    }
  };
}

}  // namespace latchkey::middleware
