// The PostgreSQL half of the throw-away stores: one fresh database per
// TestDatabase, created and dropped through the administrative URL.
#include "support/stores.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>

#include "db/pg_migrations.h"

namespace latchkey::testing {
namespace {

// The administrative pool lives for the whole process; it is never destroyed
// so that no TestDatabase outlives it during static destruction.
db::PgPool& adminPool() {
  static std::shared_ptr<db::PgPool>* pool = [] {
    std::string url = TestPgAdminURL();
    url += url.find("://") == std::string::npos
               ? " pool_max_conns=4"
               : (url.find('?') == std::string::npos ? "?" : "&") + std::string("pool_max_conns=4");
    auto p = db::PgPool::Create(url);
    if (!p) throw std::runtime_error("cannot create the administrative pool: " + ErrorText(p.error()));
    return new std::shared_ptr<db::PgPool>(*p);
  }();
  return **pool;
}

std::string uniqueName() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::mt19937_64 gen((static_cast<unsigned long long>(rd()) << 32) ^ rd());
  static const char* kHex = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix.push_back(kHex[gen() % 16]);
  return "latchkey_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + suffix;
}

// The admin URL with its database replaced by name: a URL gets a new path,
// a key=value string a later dbname, which libpq lets win.
std::string withDatabase(const std::string& admin, const std::string& name) {
  size_t scheme = admin.find("://");
  if (scheme == std::string::npos) return admin + " dbname=" + name;
  size_t end = admin.find_first_of("?#", scheme + 3);
  if (end == std::string::npos) end = admin.size();
  size_t slash = admin.find('/', scheme + 3);
  if (slash == std::string::npos || slash > end) slash = end;
  return admin.substr(0, slash) + "/" + name + admin.substr(end);
}

}  // namespace

std::string TestPgAdminURL() {
  const char* url = std::getenv("LATCHKEY_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error(
        "LATCHKEY_TEST_PG_URL is not set: export an administrative PostgreSQL URL "
        "(scripts/test does) to run tests that need PostgreSQL");
  }
  return url;
}

std::string SchemaPath() { return LATCHKEY_SOURCE_DIR "/migrations/schema.sql"; }

TestDatabase::TestDatabase(bool apply_schema) : name_(uniqueName()) {
  // The name is made here from digits and letters only, so quoting it as an
  // identifier is enough.
  if (Error err = adminPool().ExecSimple("CREATE DATABASE \"" + name_ + "\"")) {
    throw std::runtime_error("create test database: " + ErrorText(err));
  }
  url_ = withDatabase(TestPgAdminURL(), name_);
  auto pool = db::PgPool::Create(url_);
  if (!pool) throw std::runtime_error("create pool for test database: " + ErrorText(pool.error()));
  pool_ = *pool;
  if (apply_schema) {
    if (Error err = db::RunMigrations(SchemaPath(), *pool_)) {
      throw std::runtime_error("apply schema to test database: " + ErrorText(err));
    }
  }
}

TestDatabase::~TestDatabase() {
  pool_.reset();
  if (Error err = adminPool().ExecSimple("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)")) {
    ADD_FAILURE() << "drop test database " << name_ << ": " << ErrorText(err);
  }
}

void TestDatabase::Exec(const std::string& sql) const {
  if (Error err = pool_->ExecSimple(sql)) ADD_FAILURE() << "exec " << sql << ": " << ErrorText(err);
}

std::string TestDatabase::Scalar(const std::string& sql) const {
  // The unnamed statement: prepared afresh for every call.
  const db::Statement st{"", sql.c_str()};
  auto rows = pool_->Query(st, {});
  if (!rows) {
    ADD_FAILURE() << "query " << sql << ": " << ErrorText(rows.error());
    return "<error>";
  }
  if (rows->Size() == 0) return "<none>";
  if (rows->IsNull(0, 0)) return "<null>";
  return std::string(rows->Text(0, 0));
}

}  // namespace latchkey::testing
