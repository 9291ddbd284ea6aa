// The operations endpoints, served on a listener of their own: liveness,
// readiness (each store answers a ping within a second, and no stop has
// begun) and the metrics in the Prometheus text format. The answers never
// carry a store's error text; readiness failures go to the standard log.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/context.h"
#include "metrics/registry.h"
#include "util/error.h"

namespace latchkey::handlers {

// A store that readiness pings, by the name its answer shows.
struct StoreProbe {
  std::string name;
  std::function<Error(std::chrono::milliseconds)> ping;
};

class OpsHandler {
 public:
  // stopping is true from the moment a stop begins.
  OpsHandler(std::vector<StoreProbe> stores, std::shared_ptr<metrics::Registry> registry,
             std::shared_ptr<const std::atomic<bool>> stopping);

  void Livez(http::Context& c);
  // 200 {"postgres":"ok","redis":"ok"}; 503 naming a store "unreachable", or
  // {"server":"stopping"} once a stop has begun.
  void Readyz(http::Context& c);
  void Metrics(http::Context& c);

 private:
  std::vector<StoreProbe> stores_;
  std::shared_ptr<metrics::Registry> registry_;
  std::shared_ptr<const std::atomic<bool>> stopping_;
};

std::shared_ptr<OpsHandler> NewOpsHandler(std::vector<StoreProbe> stores, std::shared_ptr<metrics::Registry> registry,
                                          std::shared_ptr<const std::atomic<bool>> stopping);

inline constexpr std::chrono::seconds kReadinessPingTimeout{1};

}  // namespace latchkey::handlers
