// The janitor: a background task of every instance that removes the rows
// no request can use any more (refresh tokens and codes past their expiry
// and retention, the sign-in records of families they leave behind, dead
// sign-in sessions), in small batches, one instance at a time. What it
// removed is counted in latchkey_janitor_rows_removed_total by table.
//
//   Janitor janitor(repo, registry, {std::chrono::minutes(1), 1000, retention});
//   janitor.Start();  // ... the destructor stops it
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "metrics/registry.h"
#include "repositories/janitor_repository.h"

namespace latchkey::services {

struct JanitorOptions {
  std::chrono::nanoseconds interval{std::chrono::minutes(1)};  // between passes
  int batch = 1000;                                            // rows per table and transaction
  std::chrono::seconds code_retention{};                       // exchanged codes, after their expiry
  std::chrono::seconds signin_idle{std::chrono::hours(24)};    // sign-in sessions unseen this long
};

class Janitor {
 public:
  Janitor(std::shared_ptr<repositories::JanitorRepository> repo, metrics::Registry& registry, JanitorOptions options);
  ~Janitor();  // stops the task and waits for a pass in progress
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

  // Runs a pass at once and then one every interval, on a thread of its own.
  void Start();
  // One pass: batches until a batch leaves nothing behind, another instance
  // holds the lock, or a store call fails (the next pass tries again).
  void RunPass();

 private:
  std::shared_ptr<repositories::JanitorRepository> repo_;
  JanitorOptions options_;
  metrics::Counter& refresh_tokens_removed_;
  metrics::Counter& codes_removed_;
  metrics::Counter& openid_grants_removed_;
  metrics::Counter& signin_sessions_removed_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace latchkey::services
