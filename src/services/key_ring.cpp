#include "services/key_ring.h"

#include <algorithm>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "repositories/errors.h"
#include "services/audit.h"

namespace latchkey::services {
namespace {

using repositories::SigningKeyEnd;
using repositories::SigningKeyRow;

constexpr jose::Algorithm kAlgorithms[] = {jose::Algorithm::RS256, jose::Algorithm::ES256, jose::Algorithm::EdDSA};
// Rounds of reading the rows and adding what they lack: enough to outlast
// the writers a maintenance races with.
constexpr int kAttempts = 8;
constexpr std::chrono::seconds kMaxCacheAge{3600};

std::chrono::microseconds micros(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

std::vector<const SigningKeyRow*> liveKeys(const std::vector<SigningKeyRow>& rows, jose::Algorithm alg) {
  std::vector<const SigningKeyRow*> out;
  for (const auto& r : rows) {
    if (r.Alg == jose::AlgorithmName(alg) && !r.RevokedAt) out.push_back(&r);
  }
  return out;
}

// The live key with the latest start at or before now; when
// signing is set, only one still signing at now.
const SigningKeyRow* latestStarted(const std::vector<const SigningKeyRow*>& live, Time now, bool signing) {
  const SigningKeyRow* best = nullptr;
  for (const auto* k : live) {
    if (k->NotBefore > now || (signing && now >= k->NotAfter)) continue;
    if (best == nullptr || k->NotBefore > best->NotBefore ||
        (k->NotBefore == best->NotBefore && k->Generation > best->Generation)) {
      best = k;
    }
  }
  return best;
}

std::int64_t nextGeneration(const std::vector<SigningKeyRow>& rows, jose::Algorithm alg) {
  std::int64_t g = 0;
  for (const auto& r : rows) {
    if (r.Alg == jose::AlgorithmName(alg)) g = std::max(g, r.Generation);
  }
  return g + 1;
}

// What a chain needs next: a key over [NotBefore, NotAfter) with the ends it
// moves, or nothing.
struct Step {
  Time NotBefore;
  Time NotAfter;
  std::vector<SigningKeyEnd> Ends;
};

std::optional<Step> nextStep(const std::vector<SigningKeyRow>& rows, jose::Algorithm alg, Time now,
                             const KeyTimings& t) {
  const auto live = liveKeys(rows, alg);
  const auto ahead = micros(t.PublishAhead);
  const auto rotation = micros(t.Rotation);
  if (latestStarted(live, now, true) == nullptr) {
    // A published key whose successor never came keeps signing until one
    // can be published ahead of its first signature.
    if (const auto* overdue = latestStarted(live, now, false)) {
      return Step{now + ahead, now + ahead + rotation, {{overdue->Kid, now + ahead}}};
    }
    // No key at all, or every one that could sign now was revoked: the new
    // key signs at once (nothing it signs can be in anyone's hands yet) and
    // hands over to the first published key that is still to come.
    Time until = now + rotation;
    for (const auto* k : live) {
      if (k->NotBefore > now) until = std::min(until, k->NotBefore);
    }
    return Step{now, until, {}};
  }
  const SigningKeyRow* last = live.front();
  for (const auto* k : live) {
    if (k->NotBefore > last->NotBefore || (k->NotBefore == last->NotBefore && k->Generation > last->Generation)) {
      last = k;
    }
  }
  if (now < last->NotAfter - ahead) return std::nullopt;
  const Time start = std::max(last->NotAfter, now + ahead);
  std::vector<SigningKeyEnd> ends;
  if (start != last->NotAfter) ends.push_back({last->Kid, start});
  return Step{start, start + rotation, std::move(ends)};
}

}  // namespace

KeyRing::KeyRing(std::shared_ptr<repositories::SigningKeyRepo> repo, SecretBox box, KeyTimings timings,
                 std::function<Time()> clock)
    : repo_(std::move(repo)), box_(box), timings_(timings), clock_(std::move(clock)) {}

std::chrono::seconds KeyRing::CacheMaxAge() const {
  return std::min(kMaxCacheAge, std::chrono::duration_cast<std::chrono::seconds>(timings_.PublishAhead / 2));
}

Result<bool> KeyRing::addKey(jose::Algorithm alg, const Rows& rows, Time notBefore, Time notAfter,
                             const std::vector<SigningKeyEnd>& ends, std::string_view actor, std::string_view action,
                             std::string* kid) {
  ASSIGN_OR_RETURN(jose::Key key, jose::Key::Generate(alg));
  SigningKeyRow row;
  row.Kid = key.Thumbprint();
  row.Alg = jose::AlgorithmName(alg);
  row.Generation = nextGeneration(rows, alg);
  row.PublicJWK = boost::json::serialize(key.PublicJWK(row.Kid));
  ASSIGN_OR_RETURN(std::string pem, key.PrivatePEM());
  ASSIGN_OR_RETURN(row.PrivateKey, box_.Seal(pem, row.Kid));
  row.CreatedAt = clock_();
  row.NotBefore = notBefore;
  row.NotAfter = notAfter;
  auto added = repo_->AddSigningKey(row, ends);
  if (!added) return Fail(Wrap("add signing key: ", added.error()));
  forgetRows();
  if (!*added) return false;
  {
    std::lock_guard lock(cacheMu_);
    opened_.emplace(row.Kid, key);
  }
  Audit(actor, action,
        {{"kid", row.Kid},
         {"alg", row.Alg},
         {"signs_from", FormatRFC3339(notBefore)},
         {"signs_until", FormatRFC3339(notAfter)}});
  if (kid != nullptr) *kid = row.Kid;
  return true;
}

Result<KeyRing::RowsPtr> KeyRing::readRows() {
  auto rows = repo_->ListSigningKeys();
  if (!rows) return Fail(Wrap("list signing keys: ", rows.error()));
  auto held = std::make_shared<const Rows>(std::move(*rows));
  std::lock_guard lock(cacheMu_);
  rows_ = held;
  rowsReadAt_ = clock_();
  return held;
}

Result<KeyRing::RowsPtr> KeyRing::heldRows() {
  {
    std::lock_guard lock(cacheMu_);
    const Time now = clock_();
    // A clock that went back makes the rows as old as can be.
    if (rows_ && now >= rowsReadAt_ && now - rowsReadAt_ < timings_.RowsMaxAge) return rows_;
  }
  return readRows();
}

void KeyRing::forgetRows() {
  std::lock_guard lock(cacheMu_);
  rows_.reset();
}

Result<KeyRing::RowsPtr> KeyRing::maintained(std::span<const jose::Algorithm> algs) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Held rows decide as long as they show nothing to do; anything due is
    // checked against the store's rows.
    ASSIGN_OR_RETURN(RowsPtr rows, attempt == 0 ? heldRows() : readRows());
    bool due = false;
    bool urgent = false;
    for (jose::Algorithm alg : algs) {
      if (auto step = nextStep(*rows, alg, clock_(), timings_)) {
        due = true;
        urgent = urgent || step->NotBefore <= clock_();
      }
    }
    if (!due) return rows;
    std::unique_lock lock(maintainMu_, std::defer_lock);
    if (urgent) {
      lock.lock();
    } else if (!lock.try_lock()) {
      // Only next keys are due, and this process is making them already;
      // the current keys sign meanwhile.
      return rows;
    }
    // The rows may have changed while the lock was taken.
    ASSIGN_OR_RETURN(rows, readRows());
    for (jose::Algorithm alg : algs) {
      auto step = nextStep(*rows, alg, clock_(), timings_);
      if (!step) continue;
      // Lost or won, the next round reads the rows again.
      ASSIGN_OR_RETURN(bool added, addKey(alg, *rows, step->NotBefore, step->NotAfter, step->Ends, kServiceActor,
                                          "create_signing_key"));
      (void)added;
    }
  }
  return Fail(NewError("signing keys: no agreement after repeated races"));
}

Error KeyRing::Maintain() {
  auto rows = maintained(kAlgorithms);
  return rows ? Ok() : rows.error();
}

Result<jose::Key> KeyRing::privateKey(const SigningKeyRow& row) {
  {
    std::lock_guard lock(cacheMu_);
    if (auto it = opened_.find(row.Kid); it != opened_.end()) return it->second;
  }
  auto pem = box_.Open(row.PrivateKey, row.Kid);
  if (!pem) return Fail(Wrap("open signing key " + row.Kid + ": ", pem.error()));
  auto key = jose::Key::FromPrivatePEM(*pem);
  if (!key) return Fail(Wrap("read signing key " + row.Kid + ": ", key.error()));
  if (key->Thumbprint() != row.Kid || jose::AlgorithmName(key->Alg()) != row.Alg) {
    return Fail(NewError("signing key " + row.Kid + " does not match its row"));
  }
  std::lock_guard lock(cacheMu_);
  opened_.emplace(row.Kid, *key);
  return *key;
}

Result<ActiveKey> KeyRing::Signer(jose::Algorithm alg) {
  const jose::Algorithm algs[] = {alg};
  ASSIGN_OR_RETURN(RowsPtr rows, maintained(algs));
  const auto* current = latestStarted(liveKeys(*rows, alg), clock_(), true);
  if (current == nullptr) return Fail(NewError("no signing key for " + std::string(jose::AlgorithmName(alg))));
  ASSIGN_OR_RETURN(jose::Key key, privateKey(*current));
  return ActiveKey{current->Kid, key};
}

bool KeyRing::published(const SigningKeyRow& row, Time now) const {
  const auto retention =
      micros(timings_.TokenTTL) + std::chrono::duration_cast<std::chrono::microseconds>(CacheMaxAge());
  return !row.RevokedAt && now < row.NotAfter + retention;
}

Result<jose::Key> KeyRing::Verifier(std::string_view kid) {
  ASSIGN_OR_RETURN(RowsPtr rows, maintained(kAlgorithms));
  for (const auto& r : *rows) {
    if (r.Kid != kid || !published(r, clock_())) continue;
    boost::system::error_code ec;
    const boost::json::value jwk = boost::json::parse(r.PublicJWK, ec);
    if (ec || !jwk.is_object()) return Fail(NewError("signing key " + r.Kid + " has no readable public key"));
    return jose::Key::FromJWK(jwk.as_object());
  }
  return Fail(repositories::ErrNotFound);
}

Result<std::string> KeyRing::JWKS() {
  ASSIGN_OR_RETURN(RowsPtr rows, maintained(kAlgorithms));
  const Time now = clock_();
  std::string doc = R"({"keys":[)";
  bool first = true;
  for (const auto& r : *rows) {
    if (!published(r, now)) continue;
    if (!first) doc += ',';
    doc += r.PublicJWK;
    first = false;
  }
  doc += "]}";
  return doc;
}

Result<std::vector<std::string>> KeyRing::Rotate(std::string_view actor) {
  TRY_ERR(Maintain());
  std::lock_guard lock(maintainMu_);
  std::vector<std::string> kids;
  for (jose::Algorithm alg : kAlgorithms) {
    for (int attempt = 0;; ++attempt) {
      if (attempt == kAttempts) return Fail(NewError("rotate signing keys: no agreement after repeated races"));
      ASSIGN_OR_RETURN(RowsPtr rows, readRows());
      const Time start = clock_() + micros(timings_.PublishAhead);
      // Every key that would still sign after start hands over then; one
      // that has not started by then never signs.
      std::vector<SigningKeyEnd> ends;
      for (const auto* k : liveKeys(*rows, alg)) {
        if (k->NotAfter > start) ends.push_back({k->Kid, std::max(start, k->NotBefore)});
      }
      std::string kid;
      ASSIGN_OR_RETURN(bool added, addKey(alg, *rows, start, start + micros(timings_.Rotation), ends, actor,
                                          "rotate_signing_key", &kid));
      if (added) {
        kids.push_back(kid);
        break;
      }
    }
  }
  return kids;
}

Error KeyRing::Revoke(std::string_view actor, const std::string& kid) {
  if (Error err = repo_->RevokeSigningKey(kid, clock_())) {
    if (Is(err, repositories::ErrNotFound)) return err;
    return Wrap("revoke signing key: ", err);
  }
  {
    std::lock_guard lock(cacheMu_);
    opened_.erase(kid);
    rows_.reset();
  }
  Audit(actor, "revoke_signing_key", {{"kid", kid}});
  return Maintain();
}

}  // namespace latchkey::services
