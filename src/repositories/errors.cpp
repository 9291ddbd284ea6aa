#include "repositories/errors.h"

#include "db/pg.h"

namespace latchkey::repositories {

// A reference to the store's value, bound before any dynamic initialisation,
// so it is valid whatever order the static values are made in.
const Error& ErrNotFound = db::ErrNoRows;

}  // namespace latchkey::repositories
