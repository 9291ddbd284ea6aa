#include "util/deadline.h"

#include <algorithm>

#include "util/coroutine.h"

namespace latchkey {
namespace {

// The deadline of plain thread code; a coroutine keeps its own.
thread_local std::optional<SteadyTime> thread_deadline;

std::optional<SteadyTime>& slot() {
  CoroutineLocals* locals = CurrentCoroutineLocals();
  return locals != nullptr ? locals->deadline : thread_deadline;
}

}  // namespace

std::optional<SteadyTime> CurrentDeadline() { return slot(); }

SteadyTime CapByDeadline(SteadyTime t) {
  const auto& current = slot();
  return current ? std::min(t, *current) : t;
}

// A scope inside another never extends the outer deadline.
DeadlineScope::DeadlineScope(SteadyTime deadline) : previous_(slot()) { slot() = CapByDeadline(deadline); }

DeadlineScope::~DeadlineScope() { slot() = previous_; }

}  // namespace latchkey
