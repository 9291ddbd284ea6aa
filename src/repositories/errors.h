// What the repositories fail with that their callers tell apart, so that a
// caller compares with a repository value and never with the store's own.
#pragma once

#include "util/error.h"

namespace latchkey::repositories {

// A single-row read that finds nothing fails with this value (Is() sees it
// through any wrapping).
extern const Error& ErrNotFound;

// Whether err is a write refused because a row with the same unique key
// (an e-mail, a client identifier, a code) already exists.
bool IsAlreadyExists(const Error& err);

// What a repository fails with when it finds the duplicate itself (an
// address taken in another case); IsAlreadyExists recognises it.
extern const Error ErrDuplicate;

}  // namespace latchkey::repositories
