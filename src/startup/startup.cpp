#include "startup/startup.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/config.h"
#include "db/pg.h"
#include "db/pg_migrations.h"
#include "db/redis.h"
#include "http/server.h"
#include "metrics/registry.h"
#include "repositories/janitor_repository.h"
#include "repositories/user_repository.h"
#include "services/janitor.h"
#include "startup/admin_command.h"
#include "startup/components.h"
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

// Rows per table that one janitor transaction removes: small enough that
// its locks and its WAL stay short.
constexpr int kJanitorBatch = 1000;

int run() {
  auto conf = config::New();
  if (!conf) return fatal("config", conf.error());

  {
    auto pg = db::ConnectPostgres(conf->Postgres.URL);
    if (!pg) return fatal("postgres", pg.error());
    std::shared_ptr<db::PgPool> pool = pg->Pool;

    if (Error err = db::RunMigrations(conf->Postgres.MigrationFilePath, *pool, conf->Postgres.MigrationLockTimeout))
      return fatal("migrations", err);

    // Accounts whose addresses differ only in case (from before addresses
    // were compared without it) keep working, each by its exact address;
    // the operator learns how many there are, never which.
    if (auto pairs = repositories::UserRepository(pool).CountCaseDuplicates(); pairs && *pairs > 0) {
      LogLine("users: " + std::to_string(*pairs) +
              " address(es) are each held by more than one account, differing only in case; each of those accounts "
              "signs in only with its exact address");
    }

    auto rdb = db::ConnectRedis(conf->Redis.URL);
    if (!rdb) return fatal("redis", rdb.error());
    std::shared_ptr<db::RedisClient> redis = rdb->Client;

    Components parts = NewComponents(pool, redis, ComponentOptionsFor(*conf));
    if (Error err = seedClient(*parts.oauth, conf->Client)) return fatal("seed client", err);
    if (!conf->OAuth.IssuerURL.empty() && parts.keys) {
      // Keys exist before the first request, and one that signs is opened
      // now: a key-encryption key that does not open them stops start-up.
      if (Error err = parts.keys->Maintain()) return fatal("signing keys", err);
      auto signer = parts.keys->Signer(jose::Algorithm::RS256);
      if (!signer) return fatal("signing keys", signer.error());
    }
    auto router = NewRouter(parts, {conf->OAuth.IssuerURL, conf->OAuth.DynamicRegistration});
    auto ops_router = NewOpsRouter(parts);
    const std::shared_ptr<metrics::Registry>& registry = parts.metrics;

    LogLine("starting server on " + conf->Server.Addr);

    http::Server server(ServerOptionsFor(conf->Server), *router);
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

    // Exchanged codes are kept as long as a family started from them may
    // live, so that a replay still ends it.
    std::optional<services::Janitor> janitor;
    if (conf->Server.JanitorInterval.count() > 0) {
      janitor.emplace(std::make_shared<repositories::JanitorRepository>(pool), *registry,
                      services::JanitorOptions{
                          conf->Server.JanitorInterval, kJanitorBatch,
                          std::chrono::ceil<std::chrono::seconds>(ComponentOptionsFor(*conf).tokens.RefreshTTL),
                          std::chrono::ceil<std::chrono::seconds>(conf->SSO.IdleTimeout)});
      janitor->Start();
    }

    // Messages waiting from before this start go out now.
    if (parts.outbox) parts.outbox->Start();

    StopOnSignal stop(
        [&] {
          // Readiness fails from here on, so that a balancer stops sending
          // new work while the requests in flight finish.
          parts.stopping->store(true);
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
