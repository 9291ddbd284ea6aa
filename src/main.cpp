#include <malloc.h>

#include <cstdlib>

#include "startup/startup.h"

int main(int argc, char** argv) {
  // glibc gives every thread that allocates under contention an arena of its
  // own and keeps what each arena once held; with dozens of workers that adds
  // up to far more memory than the requests need. Two arenas measured no
  // slower than the default, jemalloc or mimalloc, and held the least memory.
  // An operator's MALLOC_ARENA_MAX still wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  return latchkey::startup::Main(argc, argv);
}
