/*
 * Collects uses in a map under mu_ and has a background thread swap it out and write it holding
 * writing_ alone, so noting a use does not wait for the database.
 */
#include "services/consent_touches.h"

#include <vector>

namespace latchkey::services {

ConsentTouches::ConsentTouches(std::shared_ptr<repositories::OAuthRepo> oauth, std::chrono::milliseconds interval)
    : oauth_(std::move(oauth)), interval_(interval) {}

ConsentTouches::~ConsentTouches() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined before the last Flush, so that a batch the thread failed to write is back in the map
  // for it.
  if (thread_.joinable()) thread_.join();
  Flush();
}

void ConsentTouches::Note(const UUID& user, const UUID& client) {
  const Time now = Now();
  std::lock_guard lock(mu_);
  Time& at = noted_[{user, client}];
  // Now() was read before the lock, so a thread with an earlier time can get here second.
  if (at < now) at = now;
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
}

void ConsentTouches::Flush() {
  std::lock_guard one(writing_);
  std::map<std::pair<UUID, UUID>, Time> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(noted_);
  }
  if (batch.empty()) return;
  std::vector<repositories::ConsentUse> uses;
  uses.reserve(batch.size());
  for (const auto& [pair, at] : batch) uses.push_back({pair.first, pair.second, at});
  Error failed = oauth_->UpdateConsentsLastUsed(uses);
  if (!failed) return;
  // Kept for the next batch, unless a later use was noted meanwhile.
  std::lock_guard lock(mu_);
  for (const auto& [pair, at] : batch) {
    Time& kept = noted_[pair];
    if (kept < at) kept = at;
  }
}

void ConsentTouches::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, interval_, [&] { return stopping_; });
    if (stopping_) break;
    // Flush locks mu_ itself, and a std::mutex is not recursive.
    lock.unlock();
    Flush();
    lock.lock();
  }
}

}  // namespace latchkey::services
