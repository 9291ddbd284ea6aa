// The service's route table: the global middlewares and every route with its
// chain. With an issuer address the server metadata document is served too,
// and the key set when the parts have signing keys.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "config/config.h"
#include "http/router.h"
#include "http/server.h"
#include "startup/components.h"

namespace latchkey::startup {

// Body limits: the OAuth and account forms fit in a few kB; the
// administration API, whose names and descriptions are free text, takes
// more. A request that matches no route gets the small limit too.
inline constexpr std::size_t kFormBodyLimit = 8 * 1024;
inline constexpr std::size_t kAdminBodyLimit = 64 * 1024;

struct RouteOptions {
  std::string issuer_url;  // as ISSUER_URL; empty: no metadata document
  // As DYNAMIC_REGISTRATION: off (no registration endpoint), token or open.
  std::string dynamic_registration = "off";
};

std::unique_ptr<http::Router> NewRouter(const Components& parts, const RouteOptions& options);

// The operations listener's routes: /livez, /readyz and /metrics.
std::unique_ptr<http::Router> NewOpsRouter(const Components& parts);

// The public listener's options for the server settings: address, threads,
// queue, request deadline and trusted proxies as set, the read and idle
// timeouts of the server, and the small body limit for requests whose route
// sets none and for those that match no route.
http::ServerOptions ServerOptionsFor(const config::ServerConf& conf);

}  // namespace latchkey::startup
