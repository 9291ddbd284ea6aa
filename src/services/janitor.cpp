/*
 * Deletes expired rows in batches and counts them by table. Start runs RunPass on a background
 * thread, which then sleeps on wake_ until the interval ends or the destructor sets stopping_.
 * Both threads touch that flag under mu_, which is free during store calls.
 */
#include "services/janitor.h"

#include <utility>

#include "util/error.h"
#include "util/log.h"

namespace latchkey::services {
namespace {

metrics::Family<metrics::Counter>& removedFamily(metrics::Registry& registry) {
  return registry.NewCounterFamily("latchkey_janitor_rows_removed_total", "Expired rows the janitor removed, by table.",
                                   {"table"});
}

}  // namespace

Janitor::Janitor(std::shared_ptr<repositories::JanitorRepository> repo, metrics::Registry& registry,
                 JanitorOptions options)
    : repo_(std::move(repo)),
      options_(options),
      refresh_tokens_removed_(removedFamily(registry).With({"refresh_tokens"})),
      codes_removed_(removedFamily(registry).With({"authorization_codes"})),
      openid_grants_removed_(removedFamily(registry).With({"openid_grants"})),
      signin_sessions_removed_(removedFamily(registry).With({"signin_sessions"})) {}

Janitor::~Janitor() {
  {
    // Setting the flag under mu_ keeps the wake-up from falling between the thread's check and its
    // sleep. The lock ends before join because the thread needs mu_ to finish.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Janitor::Start() {
  thread_ = std::thread([this] {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      // RunPass locks mu_ itself, and one thread cannot lock a std::mutex twice.
      lk.unlock();
      RunPass();
      lk.lock();
      wake_.wait_for(lk, options_.interval, [this] { return stopping_; });
    }
  });
}

void Janitor::RunPass() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Checked before each batch, so shutdown waits for one batch at most.
      if (stopping_) return;
    }
    auto removed = repo_->RemoveExpired(options_.batch, options_.code_retention, options_.signin_idle);
    if (!removed) {
      // The database may be away for a while; the next pass tries again.
      LogLine(OneLine("janitor: " + ErrorText(removed.error())));
      return;
    }
    if (!*removed) return;  // another instance is at it
    refresh_tokens_removed_.Inc(static_cast<std::uint64_t>((*removed)->refresh_tokens));
    codes_removed_.Inc(static_cast<std::uint64_t>((*removed)->authorization_codes));
    openid_grants_removed_.Inc(static_cast<std::uint64_t>((*removed)->openid_grants));
    signin_sessions_removed_.Inc(static_cast<std::uint64_t>((*removed)->signin_sessions));
    // A full batch may leave rows behind: with batch 1000, counts 1000, 3, 0, 0 go round again,
    // while 999, 3, 0, 0 end the pass.
    if ((*removed)->refresh_tokens < options_.batch && (*removed)->authorization_codes < options_.batch &&
        (*removed)->openid_grants < options_.batch && (*removed)->signin_sessions < options_.batch) {
      return;
    }
  }
}

}  // namespace latchkey::services
