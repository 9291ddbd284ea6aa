// A PostgreSQL server of a test's own, in a temporary directory, started and
// stopped with the project's store scripts: for tests that stop, restart or
// freeze their server, which the shared test server must never be.
#pragma once

#include <string>

namespace latchkey::testing {

class PrivatePostgres {
 public:
  PrivatePostgres();
  ~PrivatePostgres();  // thaws, stops and removes the server
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  bool Start();
  bool Stop();
  // Stops (SIGSTOP) or resumes (SIGCONT) the server and every backend, as a
  // hung machine would: connections stay open and nothing answers.
  bool Freeze();
  bool Thaw();
  // An administrative URL; extra is appended to its query (e.g.
  // "&pool_max_conns=2").
  std::string URL(const std::string& extra = "") const;
  int Port() const { return port_; }

 private:
  bool run(const std::string& step) const;
  bool signalAll(int sig) const;

  std::string dir_;
  int port_ = 0;
  bool frozen_ = false;
};

}  // namespace latchkey::testing
