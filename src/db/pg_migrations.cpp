#include "db/pg_migrations.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace latchkey::db {
namespace {

// The whole file, or why it could not be read. A directory opens but fails
// on reading, so reading is checked as well as opening.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(NewError("open " + path + ": " + std::strerror(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int saved = errno;
    ::close(fd);
    return Fail(NewError("read " + path + ": " + std::strerror(saved)));
  }
  ::close(fd);
  return text;
}

// Serialises starts that change the schema: the first applies the file, the
// others wait and then find the version they bring already recorded. The
// key is the service's own (an arbitrary constant, "latchkey").
constexpr const char* kLockSchema = "SELECT pg_advisory_xact_lock(7809649658419422585)";

constexpr Statement kVersionTableExists{"schema_version_table_exists",
                                        "SELECT to_regclass('schema_version') IS NOT NULL"};
constexpr Statement kReadVersion{"schema_version_read", "SELECT version FROM schema_version"};

// The record of the applied version, written in the same transaction as the
// file, so it never names a schema that did not commit.
constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    " id boolean PRIMARY KEY DEFAULT true CHECK (id),"
    " version text NOT NULL,"
    " applied_at timestamptz NOT NULL DEFAULT now())";

// The recorded version; nullopt for a database that has none yet. Reading it
// takes only the weakest table lock, which no reader blocks.
template <typename Session>
Result<std::optional<std::string>> recordedVersion(Session& session) {
  ASSIGN_OR_RETURN(Rows exists, session.QueryRow(kVersionTableExists, {}));
  if (exists.Text(0, 0) != "t") return std::optional<std::string>();
  ASSIGN_OR_RETURN(Rows rows, session.Query(kReadVersion, {}));
  if (rows.Size() == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rows.Text(0, 0)));
}

// A lock that was not granted in time: the statement was cancelled, the
// transaction rolled back.
constexpr std::string_view kLockNotAvailable = "55P03";

Error applyFile(PgPool& pool, const std::string& text, const std::string& version,
                std::chrono::milliseconds lock_timeout) {
  ASSIGN_OR_RETURN(Transaction tx, pool.Begin());
  TRY_ERR(tx.ExecSimple(kLockSchema));
  ASSIGN_OR_RETURN(std::optional<std::string> recorded, recordedVersion(tx));
  if (recorded == version) return tx.Commit();  // another start applied it meanwhile
  // From here every lock the file asks for is bounded; a refused one cancels
  // the statement, and the whole file rolls back.
  TRY_ERR(tx.ExecSimple("SET LOCAL lock_timeout = '" + std::to_string(lock_timeout.count()) + "ms'"));
  if (Error err = tx.ExecSimple(text)) {
    if (SQLState(err) != kLockNotAvailable) return err;
    return Wrap(
        "a lock that the schema change needs is held by another session (a long transaction or a "
        "pg_dump?) and was not granted within " +
            std::to_string(lock_timeout.count()) + "ms; nothing was changed: ",
        err);
  }
  TRY_ERR(tx.ExecSimple(kVersionTable));
  // The version is hexadecimal digits only.
  TRY_ERR(tx.ExecSimple("INSERT INTO schema_version (id, version) VALUES (true, '" + version +
                        "') ON CONFLICT (id) DO UPDATE SET version = EXCLUDED.version, applied_at = now()"));
  return tx.Commit();
}

}  // namespace

std::string SchemaVersion(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

Error RunMigrations(std::string_view path, PgPool& pool, std::chrono::milliseconds lock_timeout) {
  auto text = readFile(std::string(path));
  if (!text) return Wrap("failed to execute migrations: ", text.error());
  if (text->find('\0') != std::string::npos)
    return NewError("failed to execute migrations: query text contains a NUL byte");
  const std::string version = SchemaVersion(*text);
  auto recorded = recordedVersion(pool);
  if (!recorded) return Wrap("failed to execute migrations: ", recorded.error());
  if (*recorded == version) return Ok();
  if (Error err = applyFile(pool, *text, version, lock_timeout)) return Wrap("failed to execute migrations: ", err);
  return Ok();
}

}  // namespace latchkey::db
