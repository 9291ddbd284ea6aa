#include "startup/startup.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

#include "config/config.h"
#include "db/pg.h"
#include "db/redis.h"
#include "handlers/auth_handler.h"
#include "handlers/clients_handler.h"
#include "handlers/consent_handler.h"
#include "handlers/oauth_handler.h"
#include "handlers/positions_handler.h"
#include "startup/routes.h"
#include "http/server.h"
#include "repositories/oauth_repository.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "services/ratelimiter.h"
#include "services/service.h"
#include "startup/admin_command.h"
#include "startup/seed_client.h"
#include "startup/signals.h"
#include "util/log.h"

namespace latchkey::startup {
namespace {

constexpr int kFatalStatus = 1;

int fatal(std::string_view step, const Error& err) {
  std::string line(step);
  line += ": ";
  line += ErrorText(err);
  // A store's message may span lines (libpq adds a tab-indented hint); the
  // fatal line stays one line.
  LogLine(OneLine(line));
  return kFatalStatus;
}

int run() {
  auto conf = config::New();
  if (!conf) return fatal("config", conf.error());

  {
    auto pg = db::ConnectPostgres(conf->Postgres.URL);
    if (!pg) return fatal("postgres", pg.error());
    std::shared_ptr<db::PgPool> pool = pg->Pool;

    if (Error err = db::RunMigrations(conf->Postgres.MigrationFilePath, *pool)) return fatal("migrations", err);

    auto rdb = db::ConnectRedis(conf->Redis.URL);
    if (!rdb) return fatal("redis", rdb.error());
    std::shared_ptr<db::RedisClient> redis = rdb->Client;

    auto users = repositories::NewUserRepository(pool);
    auto oauth = repositories::NewOAuthRepository(pool);
    auto positions = repositories::NewPositionRepository(pool);

    if (Error err = seedClient(*oauth, conf->Client)) return fatal("seed client", err);

    auto client_auth = std::make_shared<services::ClientAuthCache>(conf->Server.ClientAuthCacheTTL);
    services::TokenConfig tokens = TokenConfigFor(conf->JWT.TTL);
    tokens.RefreshReuseGrace = conf->OAuth.RefreshReuseGrace;
    auto svc = std::make_shared<services::Service>(users, oauth, positions, redis, tokens, client_auth);
    auto limiter = services::NewRateLimiter(redis);
    auto auth_handler = handlers::NewAuthHandler(svc);
    auto oauth_handler = handlers::NewOAuthHandler(svc, conf->Server.FrontendURL);
    auto consent_handler = handlers::NewConsentHandler(svc);
    auto positions_handler = handlers::NewPositionsHandler(svc);
    auto clients_handler = handlers::NewClientsHandler(svc);
    auto router = startup::NewRouter(auth_handler, oauth_handler, consent_handler, positions_handler,
                                     clients_handler, svc, oauth, limiter, conf->OAuth.IssuerURL);

    LogLine("starting server on " + conf->Server.Addr);

    http::ServerOptions options;
    options.addr = conf->Server.Addr;
    options.workers = conf->Server.Workers;
    options.io_threads = conf->Server.IOThreads;
    options.trusted_proxies = conf->Server.TrustedProxies;
    http::Server server(std::move(options), *router);
    if (Error err = server.Listen()) return fatal("server", err);

    StopOnSignal stop([&] { server.Shutdown(); }, [&] { server.Stop(); }, conf->Server.ShutdownTimeout);
    Error err = server.Serve();
    if (err) return fatal("server", err);
    // Serving ends by failing or by a stop; a server that stops without
    // either is still a failure of this process.
    if (!stop.Requested()) return fatal("server", NewError("server stopped"));
    if (stop.Cut()) {
      // Requests still running hold workers and store connections; waiting
      // for them is what the grace period already did.
      LogLine("server stopped: " + std::to_string(server.OpenConnections()) +
              " connection(s) still open were cut");
      std::_Exit(kFatalStatus);
    }
  }  // the server, the components and both store pools close here
  LogLine("server stopped");
  return 0;
}

}  // namespace

services::TokenConfig TokenConfigFor(std::chrono::nanoseconds ttl) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep kFactor = 7;
  Rep refresh = 0;
  if (__builtin_mul_overflow(ttl.count(), kFactor, &refresh)) {
    refresh = ttl.count() > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return services::TokenConfig{ttl, std::chrono::nanoseconds(refresh)};
}

int Run() {
  // Nothing below is expected to throw; should a library do so anyway, the
  // process still ends with one line and the fatal status.
  try {
    return run();
  } catch (const std::exception& e) {
    LogLine(std::string("fatal: ") + e.what());
  } catch (...) {
    LogLine("fatal: unknown exception");
  }
  return kFatalStatus;
}

int Main(int argc, char** argv) {
  if (argc <= 1) return Run();
  if (std::string_view(argv[1]) == "admin") return RunAdmin(std::vector<std::string>(argv + 2, argv + argc));
  std::cerr << "usage: latchkey (serves with the settings of the environment)\n"
               "       latchkey admin <command> [flags] (latchkey admin --help lists the commands)\n";
  return kAdminUsage;
}

}  // namespace latchkey::startup
