/*
 * Delivery runs on one background thread that makes a pass, then sleeps until the interval ends,
 * Wake is called or Stop is called. A pass claims batches from the repository and hands each
 * message to the handler of its kind; the result is written back as sent, failed or due again
 * later. mu_ guards only the two flags, so handlers_ and kinds_ are read without a lock and must
 * be complete before the thread starts.
 */
#include "services/outbox.h"

#include <algorithm>
#include <utility>

#include "util/log.h"

namespace latchkey::services {

const Error ErrUndeliverable = NewError("undeliverable");

Outbox::Outbox(std::shared_ptr<repositories::OutboxRepository> repo, SecretBox box, metrics::Registry& registry,
               OutboxOptions options)
    : repo_(std::move(repo)),
      box_(box),
      options_(options),
      outcomes_(registry.NewCounterFamily("latchkey_outbox_deliveries_total",
                                          "Delivery attempts of outbox messages, by kind and outcome "
                                          "(sent, retried, failed).",
                                          {"kind", "outcome"})) {}

Outbox::~Outbox() { Stop(); }

// A second call finds the thread already joined and does nothing, so the destructor may follow an
// explicit Stop.
void Outbox::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<repositories::OutboxMessage> Outbox::Seal(std::string kind, std::string_view payload) const {
  repositories::OutboxMessage message;
  message.ID = NewUUID();
  message.Kind = std::move(kind);
  // deliver opens the payload with this same string form of the id, so the id must be set before
  // sealing and stay unchanged afterwards.
  ASSIGN_OR_RETURN(message.Payload, box_.Seal(payload, ToString(message.ID)));
  return message;
}

void Outbox::Handle(std::string kind, Deliver deliver) {
  // Registering a kind again replaces its handler but must not list the kind twice for Claim.
  if (std::find(kinds_.begin(), kinds_.end(), kind) == kinds_.end()) kinds_.push_back(kind);
  handlers_[std::move(kind)] = std::move(deliver);
}

void Outbox::Start() {
  thread_ = std::thread([this] {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      // Cleared before the pass, not after: a Wake that arrives during the pass stays set and the
      // wait below returns at once.
      woken_ = false;
      // RunPass locks mu_ itself, and Wake and Stop need it while deliveries run.
      lk.unlock();
      RunPass();
      lk.lock();
      wake_.wait_for(lk, options_.interval, [this] { return stopping_ || woken_; });
    }
  });
}

void Outbox::Wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

void Outbox::RunPass() {
  if (kinds_.empty()) return;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    auto claimed = repo_->Claim(options_.batch, kinds_, options_.lease);
    if (!claimed) {
      // The database may be away for a while; the messages wait for it.
      LogLine(OneLine("outbox: " + ErrorText(claimed.error())));
      return;
    }
    for (const auto& message : *claimed) deliver(message);
    // A short batch means nothing more is due: with a batch of 20, claims of 20 and then 7 end the
    // loop after the second.
    if (static_cast<int>(claimed->size()) < options_.batch) break;
  }
  if (auto removed = repo_->RemoveFinished(options_.keep_finished, 1000); !removed) {
    LogLine(OneLine("outbox: " + ErrorText(removed.error())));
  }
}

std::chrono::milliseconds Outbox::retryDelay(int attempts) const {
  auto delay = options_.first_retry;
  // With the defaults, attempts 1, 2 and 3 give 2, 4 and 8 seconds; attempt 9 reaches 512 and is
  // cut to 300. Stopping at the maximum also keeps a large count from overflowing.
  for (int i = 1; i < attempts && delay < options_.max_retry; ++i) delay *= 2;
  return std::min(delay, options_.max_retry);
}

void Outbox::deliver(const repositories::OutboxMessage& message) {
  const std::string id = ToString(message.ID);
  Error failure;
  if (auto payload = box_.Open(message.Payload, id); !payload) {
    // Sealed under another key (the setting changed): no attempt can open it.
    failure = Wrap("the payload does not open: ", ErrUndeliverable);
  } else {
    // Used unchecked: Claim is asked only for kinds_, and Handle fills both containers.
    auto it = handlers_.find(message.Kind);
    failure = it->second(*payload);
  }
  Error stored;
  if (!failure) {
    outcomes_.With({message.Kind, "sent"}).Inc();
    stored = repo_->MarkSent(message.ID);
  } else if (Is(failure, ErrUndeliverable) || message.Attempts >= options_.max_attempts) {
    outcomes_.With({message.Kind, "failed"}).Inc();
    LogLine(OneLine("outbox: " + message.Kind + " " + id + " given up after " + std::to_string(message.Attempts) +
                    " attempt(s): " + ErrorText(failure)));
    stored = repo_->MarkFailed(message.ID, ErrorText(failure));
  } else {
    outcomes_.With({message.Kind, "retried"}).Inc();
    const auto delay = retryDelay(message.Attempts);
    LogLine(OneLine("outbox: " + message.Kind + " " + id + " attempt " + std::to_string(message.Attempts) +
                    " failed, next in " + std::to_string(delay.count()) + "ms: " + ErrorText(failure)));
    stored = repo_->Retry(message.ID, delay, ErrorText(failure));
  }
  // Unrecorded, the message is claimed again once its lease ends: sent
  // twice rather than lost.
  if (stored) LogLine(OneLine("outbox: " + message.Kind + " " + id + ": " + ErrorText(stored)));
}

}  // namespace latchkey::services
