// Loopback sockets for tests: a port nothing listens on, and a listener that
// takes connections and answers only what the test tells it to.
#pragma once

#include <string>
#include <vector>

namespace latchkey::testing {

// A loopback TCP port that has nothing listening on it now (connecting to it
// is refused at once), kept for this process until it ends: a lock file per
// port (flock, given up when the process ends, however it ends) keeps
// parallel tests, and test suites, from being handed the same port.
// LATCHKEY_TEST_PORTS ("low-high") sets the range the ports come from.
int FreeLoopbackPort();

// A TCP listener on a free loopback port. The kernel completes connections
// into its backlog, and a peer then waits for bytes that never come, unless
// the test answers with AnswerNext.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  // Whether a connection waits to be accepted.
  bool HasPending() const;
  // Accepts one connection (failing the test after ten seconds without one),
  // reads what the peer sent first, writes answer and keeps the connection
  // open until the listener goes.
  void AnswerNext(const std::string& answer);
  // The same for an HTTP peer: reads the whole request (its header and a
  // body of Content-Length bytes) before answering, and returns it.
  std::string AnswerNextRequest(const std::string& answer);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace latchkey::testing
