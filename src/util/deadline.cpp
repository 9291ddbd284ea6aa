#include "util/deadline.h"

#include <algorithm>

namespace latchkey {
namespace {

thread_local std::optional<SteadyTime> current;

}  // namespace

std::optional<SteadyTime> CurrentDeadline() { return current; }

SteadyTime CapByDeadline(SteadyTime t) { return current ? std::min(t, *current) : t; }

// A scope inside another never extends the outer deadline.
DeadlineScope::DeadlineScope(SteadyTime deadline) : previous_(current) { current = CapByDeadline(deadline); }

DeadlineScope::~DeadlineScope() { current = previous_; }

}  // namespace latchkey
