// The signing keys of the ID tokens, one chain per algorithm, kept in the
// store and decided from its rows and the clock alone, so that any number of
// instances agree on the key that signs without talking to each other. Each
// key is published PublishAhead before it signs, signs for Rotation, and
// stays published until everything it signed has expired and every cached
// copy of the key set has been fetched again.
//
//   ASSIGN_OR_RETURN(services::ActiveKey k, ring.Signer(jose::Algorithm::RS256));
//   ASSIGN_OR_RETURN(std::string jwt, jose::SignJWT(k.Key, k.Kid, claims));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jose/key.h"
#include "repositories/signing_key_repository.h"
#include "util/error.h"
#include "util/secret_box.h"
#include "util/time.h"

namespace latchkey::services {

struct KeyTimings {
  std::chrono::nanoseconds PublishAhead{};  // SIGNING_KEY_PUBLISH_AHEAD
  std::chrono::nanoseconds Rotation{};      // SIGNING_KEY_ROTATION
  std::chrono::nanoseconds TokenTTL{};      // ID_TOKEN_TTL: the longest life of a signed token
  // How long the rows read from the store decide without being read again:
  // a key another instance revoked signs and is published here at most
  // this much longer.
  std::chrono::nanoseconds RowsMaxAge = std::chrono::seconds(5);
};

struct ActiveKey {
  std::string Kid;
  jose::Key Key;
};

// The actor of the key changes the service makes by itself.
inline constexpr std::string_view kServiceActor = "service";

class KeyRing {
 public:
  KeyRing(std::shared_ptr<repositories::SigningKeyRepo> repo, SecretBox box, KeyTimings timings,
          std::function<Time()> clock = Now);

  // Adds the keys the rows and the clock call for, for every algorithm: a
  // first key, one that signs at once when no published key may sign now
  // (all revoked), and the next key once the last has less than PublishAhead
  // left. A key whose successor came late keeps signing until the successor
  // may. Safe to run on many instances at once: a race adds one key.
  [[nodiscard]] Error Maintain();

  // The key that signs for alg now (after the maintenance it needs).
  Result<ActiveKey> Signer(jose::Algorithm alg);

  // The key set document {"keys":[...]}: every unrevoked key from its
  // creation until TokenTTL plus CacheMaxAge after it stopped signing.
  // Like Signer, it reads the store only when the rows it holds are older
  // than RowsMaxAge or the clock calls for a new key.
  Result<std::string> JWKS();

  // The public key kid names while it is in the key set: what a token this
  // service signed verifies against. ErrNotFound for any other kid (never
  // made, revoked or retired).
  Result<jose::Key> Verifier(std::string_view kid);

  // How long the key set may be cached: half of PublishAhead, at most an
  // hour, so a new key is seen before it signs.
  std::chrono::seconds CacheMaxAge() const;

  // Starts a rotation now for every algorithm: a new key that signs from
  // PublishAhead on, when the current one stops. The kids of the new keys.
  Result<std::vector<std::string>> Rotate(std::string_view actor);

  // Takes the key out of the key set at once and stops signing with it;
  // the next signature uses a key made for the purpose when no other may
  // sign. ErrNotFound for a kid that names no unrevoked key.
  [[nodiscard]] Error Revoke(std::string_view actor, const std::string& kid);

 private:
  using Rows = std::vector<repositories::SigningKeyRow>;
  using RowsPtr = std::shared_ptr<const Rows>;
  // Brings the chains of algs up to date and returns the rows then; holds
  // maintainMu_ while it adds keys.
  Result<RowsPtr> maintained(std::span<const jose::Algorithm> algs);
  // The rows held when they are younger than RowsMaxAge, else read.
  Result<RowsPtr> heldRows();
  // The rows as the store has them now, held from here on.
  Result<RowsPtr> readRows();
  void forgetRows();
  // Makes a key of alg signing over [notBefore, notAfter) as generation
  // after the rows, moving ends with it; false when another writer added
  // that generation first.
  Result<bool> addKey(jose::Algorithm alg, const Rows& rows, Time notBefore, Time notAfter,
                      const std::vector<repositories::SigningKeyEnd>& ends, std::string_view actor,
                      std::string_view action, std::string* kid = nullptr);
  Result<jose::Key> privateKey(const repositories::SigningKeyRow& row);
  // Whether row is in the key set at now.
  bool published(const repositories::SigningKeyRow& row, Time now) const;

  std::shared_ptr<repositories::SigningKeyRepo> repo_;
  SecretBox box_;
  KeyTimings timings_;
  std::function<Time()> clock_;
  std::mutex maintainMu_;  // one key generation at a time in this process
  std::mutex cacheMu_;
  std::map<std::string, jose::Key, std::less<>> opened_;  // kid -> private key, opened once
  RowsPtr rows_;                                          // the last rows read, under cacheMu_
  Time rowsReadAt_{};
};

}  // namespace latchkey::services
