#include "repositories/errors.h"

#include <string_view>

#include "db/pg.h"

namespace latchkey::repositories {

// A reference to the store's value, bound before any dynamic initialisation,
// so it is valid whatever order the static values are made in.
const Error& ErrNotFound = db::ErrNoRows;

const Error ErrDuplicate = NewError("already exists");

bool IsAlreadyExists(const Error& err) {
  constexpr std::string_view kUniqueViolation = "23505";
  return db::SQLState(err) == kUniqueViolation || Is(err, ErrDuplicate);
}

}  // namespace latchkey::repositories
