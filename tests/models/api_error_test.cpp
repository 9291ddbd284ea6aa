#include "models/api_error.h"

#include <gtest/gtest.h>

namespace latchkey::models {
namespace {

TEST(IsInternalTest, SeesTheValueAndEveryCopyOfIt) {
  const Error cause = NewError("connection refused");
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"the shared value", ErrInternal, true},
      {"with a cause", Internal(cause), true},
      {"with another message", WithMessage(ErrInternal, "elsewhere"), true},
      {"behind a wrapper", Wrap("revoke: ", Internal(cause)), true},
      {"another value", ErrNotFound, false},
      {"another value whose cause is internal", WithCause(ErrBadRequest, Internal(cause)), false},
      {"a plain error", cause, false},
      {"no error", Ok(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsInternal(c.err), c.want);
  }
  // The cause stays reachable, and the answer is the shared value's.
  EXPECT_TRUE(Is(Internal(cause), cause));
  EXPECT_EQ(AsAPIErrorRecord(Internal(cause))->JSON(), ErrInternal->JSON());
}

}  // namespace
}  // namespace latchkey::models
