// The whole start-up of the service: settings, stores, migrations, the seeded
// client, the object graph and the HTTP server. Each failing step ends with
// one fatal log line naming the step.
#pragma once

#include <chrono>

#include "services/service.h"

namespace latchkey::startup {

// Token lifetimes for a JWT_TTL: access tokens live ttl, refresh tokens seven
// times as long. The product saturates at the limits of the duration type
// instead of wrapping around into a nonsensical lifetime.
services::TokenConfig TokenConfigFor(std::chrono::nanoseconds ttl);

// Runs start-up and then serves. Returns the process exit status, which is 1:
// it only returns when a step or the server failed.
int Run();

// The process's entry: without arguments the service (Run); "admin ..." the
// operator command (RunAdmin). Anything else is a usage error, status 2.
int Main(int argc, char** argv);

}  // namespace latchkey::startup
