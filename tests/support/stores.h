// Throw-away stores for tests. scripts/test starts PostgreSQL and Redis and
// exports LATCHKEY_TEST_PG_URL (an administrative connection URL) and
// LATCHKEY_TEST_REDIS_URL; each TestDatabase is a fresh database with the
// schema applied, each TestRedis a Redis database number of its own, so test
// processes run in parallel without seeing each other's data.
#pragma once

#include <memory>
#include <string>

#include "db/pg.h"
#include "db/redis.h"

namespace latchkey::testing {

std::string TestPgAdminURL();
std::string TestRedisBaseURL();
std::string SchemaPath();  // migrations/schema.sql of the checkout

class TestDatabase {
 public:
  // apply_schema false gives an empty database.
  explicit TestDatabase(bool apply_schema = true);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& URL() const { return url_; }
  std::shared_ptr<db::PgPool> Pool() const { return pool_; }
  // Runs sql on the database (simple protocol); fails the test on error.
  void Exec(const std::string& sql) const;
  // The first column of the first row of sql, or "<null>"/"<none>".
  std::string Scalar(const std::string& sql) const;

 private:
  std::string name_;
  std::string url_;
  std::shared_ptr<db::PgPool> pool_;
};

class TestRedis {
 public:
  TestRedis();
  ~TestRedis();
  TestRedis(const TestRedis&) = delete;
  TestRedis& operator=(const TestRedis&) = delete;

  int Database() const { return db_; }
  const std::string& URL() const { return url_; }
  std::shared_ptr<db::RedisClient> Client() const { return client_; }

 private:
  int db_ = 0;
  std::string url_;
  std::shared_ptr<db::RedisClient> client_;
};

}  // namespace latchkey::testing
