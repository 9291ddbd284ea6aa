// Loopback sockets for tests that need a port nothing listens on.
#pragma once

namespace latchkey::testing {

// A loopback TCP port that was free a moment ago and has nothing listening
// on it now: connecting to it is refused at once.
int FreeLoopbackPort();

}  // namespace latchkey::testing
