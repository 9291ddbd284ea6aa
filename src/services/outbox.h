// The outbox's two ends: Seal makes a message ready to be stored in the
// transaction of the change that causes it, and a background task of every
// instance delivers the stored messages by kind, with bounded retries and a
// growing pause between them. A message that keeps failing is marked failed
// and logged by its id and the failure, never its content.
//
//   auto message = outbox.Seal("mail", json);  // then InsertOutboxMessage(tx, *message)
//   outbox.Handle("mail", [&](std::string_view payload) { return mailer.Send(...); });
//   outbox.Start();  // ... the destructor stops it
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "metrics/registry.h"
#include "repositories/outbox_repository.h"
#include "util/error.h"
#include "util/secret_box.h"

namespace latchkey::services {

// What a delivery fails with when trying again cannot help (Is() sees it
// through wrapping): the message is given up at once.
extern const Error ErrUndeliverable;

struct OutboxOptions {
  std::chrono::milliseconds interval{1000};                      // between looks for due messages
  int max_attempts = 10;                                         // then a message is given up
  std::chrono::milliseconds first_retry{2000};                   // doubled after each failure ...
  std::chrono::milliseconds max_retry{std::chrono::minutes(5)};  // ... up to this
  // How long a claimed message is left to its sender before another
  // instance may take it (a sender that died meanwhile): longer than any
  // one delivery may take.
  std::chrono::milliseconds lease{std::chrono::minutes(2)};
  int batch = 20;                                                  // messages per claim
  std::chrono::seconds keep_finished{std::chrono::hours(24 * 7)};  // sent and failed rows, then removed
};

class Outbox {
 public:
  // Delivers one message's payload as it was given to Seal.
  using Deliver = std::function<Error(std::string_view payload)>;

  Outbox(std::shared_ptr<repositories::OutboxRepository> repo, SecretBox box, metrics::Registry& registry,
         OutboxOptions options = {});
  ~Outbox();  // stops the task and waits for a delivery in progress
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // A message of kind under a new id, its payload sealed with that id as
  // associated data, ready for InsertOutboxMessage.
  Result<repositories::OutboxMessage> Seal(std::string kind, std::string_view payload) const;
  // The way to deliver messages of kind; every Handle comes before Start.
  // Messages of kinds without one are left to instances that know them.
  void Handle(std::string kind, Deliver deliver);
  // Looks for due messages at once and then every interval, on a thread of
  // its own.
  void Start();
  // Stops the task and waits for a delivery in progress; nothing is sent
  // after it returns.
  void Stop();
  // A message was just committed: look now rather than at the next interval.
  void Wake();
  // One pass: claims and delivers until nothing is due or a store call
  // fails; then removes old finished rows.
  void RunPass();

 private:
  void deliver(const repositories::OutboxMessage& message);
  std::chrono::milliseconds retryDelay(int attempts) const;

  std::shared_ptr<repositories::OutboxRepository> repo_;
  SecretBox box_;
  OutboxOptions options_;
  metrics::Family<metrics::Counter>& outcomes_;  // by kind and outcome
  std::map<std::string, Deliver, std::less<>> handlers_;
  std::vector<std::string> kinds_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread thread_;
};

}  // namespace latchkey::services
