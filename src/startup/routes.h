// The service's route table: the global middlewares and every route with its
// chain. With an issuerURL the server metadata document is served too.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "handlers/auth_handler.h"
#include "handlers/clients_handler.h"
#include "handlers/consent_handler.h"
#include "handlers/oauth_handler.h"
#include "handlers/ops_handler.h"
#include "handlers/positions_handler.h"
#include "http/router.h"
#include "metrics/registry.h"
#include "repositories/oauth_repository.h"
#include "services/ratelimiter.h"
#include "services/service.h"

namespace latchkey::startup {

// Body limits: the OAuth and account forms fit in a few kB; the
// administration API, whose names and descriptions are free text, takes
// more. A request that matches no route gets the small limit too.
inline constexpr std::size_t kFormBodyLimit = 8 * 1024;
inline constexpr std::size_t kAdminBodyLimit = 64 * 1024;

std::unique_ptr<http::Router> NewRouter(
    std::shared_ptr<handlers::AuthHandler> auth, std::shared_ptr<handlers::OAuthHandler> oauth,
    std::shared_ptr<handlers::ConsentHandler> consents, std::shared_ptr<handlers::PositionsHandler> positions,
    std::shared_ptr<handlers::ClientsHandler> clients, std::shared_ptr<services::Service> svc,
    std::shared_ptr<repositories::OAuthRepo> repo, std::shared_ptr<services::RateLimiter> limiter,
    const std::string& issuerURL = "", std::shared_ptr<metrics::Registry> metrics = nullptr);

// The operations listener's routes: /livez, /readyz and /metrics.
std::unique_ptr<http::Router> NewOpsRouter(std::shared_ptr<handlers::OpsHandler> ops);

}  // namespace latchkey::startup
