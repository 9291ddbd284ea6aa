#include "middleware/params.h"

#include "models/api_error.h"
#include "util/text.h"

namespace latchkey::middleware {

void StorablePathParams(http::Context& c) {
  for (const auto& [name, value] : c.Params()) {
    if (!IsStorableText(value)) {
      c.AttachError(models::ErrBadRequest);
      c.Abort();
      return;
    }
  }
  c.Next();
}

}  // namespace latchkey::middleware
