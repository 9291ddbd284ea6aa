#include "handlers/jwks_handler.h"

#include <string>

namespace latchkey::handlers {

void JWKSHandler::Get(http::Context& c) {
  auto doc = keys_->JWKS();
  if (!doc) {
    // The error middleware answers 500 and the request log names the cause.
    c.AttachError(Wrap("jwks: ", doc.error()));
    return;
  }
  c.SetHeader("Cache-Control", "public, max-age=" + std::to_string(keys_->CacheMaxAge().count()));
  c.JSONText(200, std::move(*doc));
}

}  // namespace latchkey::handlers
