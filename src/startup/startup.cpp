#include "startup/startup.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "db/pg.h"
#include "db/redis.h"
#include "handlers/auth_handler.h"
#include "handlers/clients_handler.h"
#include "handlers/consent_handler.h"
#include "handlers/oauth_handler.h"
#include "handlers/ops_handler.h"
#include "handlers/positions_handler.h"
#include "http/server.h"
#include "metrics/registry.h"
#include "repositories/oauth_repository.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "services/helpers.h"
#include "services/ratelimiter.h"
#include "services/service.h"
#include "startup/admin_command.h"
#include "startup/routes.h"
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

// Serves server (when there is one) on a thread of its own until destroyed.
class ServeInBackground {
 public:
  explicit ServeInBackground(http::Server* server) : server_(server) {
    if (server_ == nullptr) return;
    thread_ = std::thread([server] {
      if (Error err = server->Serve()) LogLine(OneLine("ops: " + ErrorText(err)));
    });
  }
  ~ServeInBackground() {
    if (server_ == nullptr) return;
    server_->Stop();
    thread_.join();
  }
  ServeInBackground(const ServeInBackground&) = delete;
  ServeInBackground& operator=(const ServeInBackground&) = delete;

 private:
  http::Server* server_;
  std::thread thread_;
};

// The figures read when metrics are scraped: the build and both pools.
void registerProcessMetrics(metrics::Registry& registry, const std::shared_ptr<db::PgPool>& pool,
                            const std::shared_ptr<db::RedisClient>& redis) {
  registry.NewReadout("latchkey_build_info", "The running build; always 1.", metrics::Registry::Kind::kGauge,
                      {"version"}, {{{LATCHKEY_VERSION}, [] { return 1.0; }}});
  registry.AddHistogram("latchkey_bcrypt_verification_duration_seconds",
                        "Time spent verifying passwords and client secrets with bcrypt.",
                        services::BcryptVerifyDurations());
  auto pool_figures = [&registry](const std::string& store, std::function<db::PoolStats()> stats) {
    using Kind = metrics::Registry::Kind;
    auto read = [stats](auto field) { return [stats, field] { return static_cast<double>(field(stats())); }; };
    const std::string prefix = "latchkey_" + store + "_pool_";
    registry.NewReadout(prefix + "max_connections", "Most connections the " + store + " pool opens.", Kind::kGauge, {},
                        {{{}, read([](const db::PoolStats& s) { return s.max; })}});
    registry.NewReadout(prefix + "open_connections", "Connections of the " + store + " pool open now.", Kind::kGauge,
                        {}, {{{}, read([](const db::PoolStats& s) { return s.open; })}});
    registry.NewReadout(prefix + "in_use_connections",
                        "Connections of the " + store + " pool lent out or being opened now.", Kind::kGauge, {},
                        {{{}, read([](const db::PoolStats& s) { return s.open - s.idle; })}});
    registry.NewReadout(prefix + "waiting_callers", "Callers waiting for a connection of the " + store + " pool.",
                        Kind::kGauge, {}, {{{}, read([](const db::PoolStats& s) { return s.waiting; })}});
    registry.NewReadout(prefix + "connect_failures_total", "Connection attempts of the " + store + " pool that failed.",
                        Kind::kCounter, {}, {{{}, read([](const db::PoolStats& s) { return s.connect_failures; })}});
  };
  pool_figures("postgres", [pool] { return pool->Stats(); });
  pool_figures("redis", [redis] { return redis->Stats(); });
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
    auto registry = std::make_shared<metrics::Registry>();
    registerProcessMetrics(*registry, pool, redis);
    services::TokenConfig tokens = TokenConfigFor(conf->JWT.TTL);
    tokens.RefreshReuseGrace = conf->OAuth.RefreshReuseGrace;
    auto svc = std::make_shared<services::Service>(users, oauth, positions, redis, tokens, client_auth, registry);
    auto limiter = services::NewRateLimiter(redis, conf->Server.RateLimitIPv6Prefix);
    auto auth_handler = handlers::NewAuthHandler(svc);
    auto oauth_handler = handlers::NewOAuthHandler(svc, conf->Server.FrontendURL);
    auto consent_handler = handlers::NewConsentHandler(svc);
    auto positions_handler = handlers::NewPositionsHandler(svc);
    auto clients_handler = handlers::NewClientsHandler(svc);
    auto router = startup::NewRouter(auth_handler, oauth_handler, consent_handler, positions_handler, clients_handler,
                                     svc, oauth, limiter, conf->OAuth.IssuerURL, registry);
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto ops_handler =
        handlers::NewOpsHandler({{"postgres", [pool](std::chrono::milliseconds t) { return pool->Ping(t); }},
                                 {"redis", [redis](std::chrono::milliseconds t) { return redis->Ping(t); }}},
                                registry, stopping);
    auto ops_router = startup::NewOpsRouter(ops_handler);

    LogLine("starting server on " + conf->Server.Addr);

    http::ServerOptions options;
    options.addr = conf->Server.Addr;
    options.workers = conf->Server.Workers;
    options.io_threads = conf->Server.IOThreads;
    options.queue_limit = conf->Server.QueueLimit;
    options.body_limit = startup::kFormBodyLimit;
    options.request_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(conf->Server.RequestTimeout);
    options.trusted_proxies = conf->Server.TrustedProxies;
    http::Server server(std::move(options), *router);
    if (Error err = server.Listen()) return fatal("server", err);
    registry->NewReadout("latchkey_http_requests_shed_total",
                         "Requests answered 503 at once because every worker was busy and the queue was full.",
                         metrics::Registry::Kind::kCounter, {},
                         {{{}, [&server] { return static_cast<double>(server.Shed()); }}});
    registry->NewReadout("latchkey_http_open_connections", "Client connections open now, busy or idle.",
                         metrics::Registry::Kind::kGauge, {},
                         {{{}, [&server] { return static_cast<double>(server.OpenConnections()); }}});
    std::unique_ptr<http::Server> ops;
    if (!conf->Server.OpsAddr.empty()) {
      http::ServerOptions ops_options;
      ops_options.addr = conf->Server.OpsAddr;
      ops_options.io_threads = 1;
      ops_options.workers = 2;
      ops = std::make_unique<http::Server>(std::move(ops_options), *ops_router);
      if (Error err = ops->Listen()) return fatal("ops", err);
    }
    ServeInBackground ops_serving(ops.get());

    StopOnSignal stop(
        [&] {
          // Readiness fails from here on, so that a balancer stops sending
          // new work while the requests in flight finish.
          stopping->store(true);
          server.Shutdown();
        },
        [&] { server.Stop(); }, conf->Server.ShutdownTimeout);
    Error err = server.Serve();
    if (err) return fatal("server", err);
    // Serving ends by failing or by a stop; a server that stops without
    // either is still a failure of this process.
    if (!stop.Requested()) return fatal("server", NewError("server stopped"));
    if (stop.Cut()) {
      // Requests still running hold workers and store connections; waiting
      // for them is what the grace period already did.
      LogLine("server stopped: " + std::to_string(server.OpenConnections()) + " connection(s) still open were cut");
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
