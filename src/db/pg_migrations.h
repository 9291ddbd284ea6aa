// Applying the migration file. The database records the version of the file
// it was last brought to (the SHA-256 of its text), so a start whose file is
// already applied takes no lock beyond reading that record and never stalls
// behind a long reader such as pg_dump. A file that differs runs in one
// transaction, after concurrent starts have been serialised, with every lock
// it takes bounded by a lock timeout.
//
//   if (Error err = db::RunMigrations(path, *pool, std::chrono::seconds(2))) ...
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "db/pg.h"
#include "util/error.h"

namespace latchkey::db {

inline constexpr std::chrono::milliseconds kDefaultMigrationLockTimeout{2000};

// "failed to execute migrations: %w". A lock that is not granted within
// lock_timeout fails the whole file (nothing changes) with an error that says
// so, instead of queueing every other session of the database behind it.
[[nodiscard]] Error RunMigrations(std::string_view path, PgPool& pool,
                                  std::chrono::milliseconds lock_timeout = kDefaultMigrationLockTimeout);

// The version a migration file's text gives: the lower-case hexadecimal
// SHA-256 of it.
std::string SchemaVersion(std::string_view text);

}  // namespace latchkey::db
