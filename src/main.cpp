#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include "startup/startup.h"
#include "util/cpus.h"

int main(int argc, char** argv) {
  // glibc gives every thread that allocates under contention an arena of its
  // own and keeps what each arena once held. The threads that allocate on a
  // request's path are the I/O threads, one per CPU: as many arenas keep
  // them from waiting on each other's allocator locks, and hold far less
  // than glibc's default of eight per CPU. An operator's MALLOC_ARENA_MAX
  // still wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    mallopt(M_ARENA_MAX, static_cast<int>(std::max<std::size_t>(2, latchkey::UsableCPUs())));
  }
  return latchkey::startup::Main(argc, argv);
}
