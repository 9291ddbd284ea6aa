#include "middleware/metrics.h"

#include <array>
#include <chrono>
#include <string>

namespace latchkey::middleware {
namespace {

// Methods outside this list share one label, so that made-up methods cannot
// grow the number of series.
std::string_view methodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kKnown{"GET",    "HEAD",    "POST",  "PUT",    "PATCH",
                                                          "DELETE", "OPTIONS", "TRACE", "CONNECT"};
  for (std::string_view m : kKnown) {
    if (m == method) return m;
  }
  return "other";
}

std::string statusClass(int status) {
  if (status < 100 || status > 599) return "other";
  return std::to_string(status / 100) + "xx";
}

}  // namespace

http::HandlerFunc MetricsMiddleware(std::shared_ptr<metrics::Registry> registry) {
  auto& requests = registry->NewCounterFamily("latchkey_http_requests_total",
                                              "HTTP requests answered, by route pattern, method and status class.",
                                              {"route", "method", "status"});
  auto& durations = registry->NewHistogramFamily("latchkey_http_request_duration_seconds",
                                                 "Time spent answering HTTP requests, by route pattern and method.",
                                                 {"route", "method"}, metrics::LatencyBuckets());
  auto& in_flight = registry->NewGauge("latchkey_http_requests_in_flight", "HTTP requests being answered now.");
  return [registry, &requests, &durations, &in_flight](http::Context& c) {
    in_flight.Add(1);
    struct Leave {
      metrics::Gauge& gauge;
      ~Leave() { gauge.Add(-1); }
    } leave{in_flight};
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string route = c.FullPath().empty() ? std::string("unmatched") : c.FullPath();
    const std::string method(methodLabel(c.Method()));
    requests.With({route, method, statusClass(c.ResponseStatus())}).Inc();
    durations.With({route, method}).Observe(elapsed);
  };
}

}  // namespace latchkey::middleware
