// The key set at /.well-known/jwks.json: the public keys that verify the
// service's signatures, with how long a verifier may keep them.
#pragma once

#include <memory>

#include "http/context.h"
#include "services/key_ring.h"

namespace latchkey::handlers {

class JWKSHandler {
 public:
  explicit JWKSHandler(std::shared_ptr<services::KeyRing> keys) : keys_(std::move(keys)) {}

  void Get(http::Context& c);

 private:
  std::shared_ptr<services::KeyRing> keys_;
};

}  // namespace latchkey::handlers
