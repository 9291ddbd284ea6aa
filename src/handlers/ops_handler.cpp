#include "handlers/ops_handler.h"

#include <future>

#include <boost/json.hpp>

#include "util/log.h"

namespace latchkey::handlers {

OpsHandler::OpsHandler(std::vector<StoreProbe> stores, std::shared_ptr<metrics::Registry> registry,
                       std::shared_ptr<const std::atomic<bool>> stopping)
    : stores_(std::move(stores)), registry_(std::move(registry)), stopping_(std::move(stopping)) {}

std::shared_ptr<OpsHandler> NewOpsHandler(std::vector<StoreProbe> stores, std::shared_ptr<metrics::Registry> registry,
                                          std::shared_ptr<const std::atomic<bool>> stopping) {
  return std::make_shared<OpsHandler>(std::move(stores), std::move(registry), std::move(stopping));
}

void OpsHandler::Livez(http::Context& c) { c.Data(200, "text/plain; charset=utf-8", "ok"); }

void OpsHandler::Readyz(http::Context& c) {
  if (stopping_->load()) return c.JSON(503, boost::json::object{{"server", "stopping"}});
  // The stores are pinged side by side, so a frozen one costs the probe one
  // timeout, not one per store.
  std::vector<std::future<Error>> pings;
  pings.reserve(stores_.size());
  for (const auto& store : stores_) {
    pings.push_back(std::async(std::launch::async, [&store] { return store.ping(kReadinessPingTimeout); }));
  }
  boost::json::object answer;
  bool ready = true;
  for (std::size_t i = 0; i < stores_.size(); ++i) {
    Error err = pings[i].get();
    if (err) {
      ready = false;
      LogLine(OneLine("readiness: " + stores_[i].name + ": " + ErrorText(err)));
    }
    answer[stores_[i].name] = err ? "unreachable" : "ok";
  }
  c.JSON(ready ? 200 : 503, answer);
}

void OpsHandler::Metrics(http::Context& c) {
  c.Data(200, "text/plain; version=0.0.4; charset=utf-8", registry_->Expose());
}

}  // namespace latchkey::handlers
