// The whole start-up of the service: settings, stores, migrations, the seeded
// client, the object graph and the HTTP server. Each failing step ends with
// one fatal log line naming the step.
#pragma once

namespace latchkey::startup {

// Runs start-up and then serves until a step or the server fails (status 1)
// or a signal stops it: status 0 once every request in flight finished, 1
// when the grace period or a second signal cut some.
int Run();

// The process's entry: without arguments the service (Run); "admin ..." the
// operator command (RunAdmin). Anything else is a usage error, status 2.
int Main(int argc, char** argv);

}  // namespace latchkey::startup
