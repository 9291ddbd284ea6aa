// TestRedis hands each instance a database number of its own on the shared
// test server. Ownership is a lock key in database 0 ("latchkey_test_lock:N",
// SET NX with an hour's expiry) whose value names the host and process, so
// parallel test processes never share a database and a crashed process's
// databases are taken over once it is gone.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/stores.h"

namespace latchkey::testing {
namespace {

constexpr int kFirstDatabase = 1;
constexpr int kLastDatabase = 63;  // the test server runs with --databases 64
constexpr const char* kLockPrefix = "latchkey_test_lock:";

// Replaces the lock only when it still holds the value we saw.
constexpr const char* kTakeOverScript = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
  return 1
end
return 0
)";

constexpr const char* kReleaseScript = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0
)";

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "unknown";
  return buf;
}

// "host:pid": instances of one process hold different keys, so the value only
// has to tell processes apart.
std::string lockValue() { return hostName() + ":" + std::to_string(::getpid()); }

// Whether a lock value names a process of this host that no longer exists.
bool holderIsGone(const std::string& value) {
  const std::string host = hostName() + ":";
  if (!value.starts_with(host)) return false;
  const std::string rest = value.substr(host.size());
  const long pid = std::strtol(rest.c_str(), nullptr, 10);
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::shared_ptr<db::RedisClient> clientFor(const std::string& url) {
  auto options = db::ParseRedisURL(url);
  if (!options) throw std::runtime_error("TestRedis: bad URL " + url + ": " + ErrorText(options.error()));
  return std::make_shared<db::RedisClient>(std::move(*options));
}

std::string withDatabase(std::string base, int db) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::to_string(db);
}

}  // namespace

std::string TestRedisBaseURL() {
  const char* url = std::getenv("LATCHKEY_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error(
        "LATCHKEY_TEST_REDIS_URL is not set: Redis tests need a test server (scripts/test starts one)");
  }
  return url;
}

TestRedis::TestRedis() {
  const std::string base = TestRedisBaseURL();
  auto admin = clientFor(withDatabase(base, 0));
  const std::string value = lockValue();
  const std::string ttl = "3600";

  // Start at a different number in each process so that parallel processes
  // rarely contend for the same lock.
  const int span = kLastDatabase - kFirstDatabase + 1;
  const int start = static_cast<int>(::getpid() % span);
  for (int i = 0; i < span && db_ == 0; ++i) {
    const int n = kFirstDatabase + (start + i) % span;
    const std::string key = kLockPrefix + std::to_string(n);
    auto taken = admin->Do({"SET", key, value, "NX", "EX", ttl});
    if (!taken) throw std::runtime_error("TestRedis: cannot reach the test Redis: " + ErrorText(taken.error()));
    if (taken->type == db::RedisReply::Type::kStatus) {
      db_ = n;
      break;
    }
    auto holder = admin->Get(key);
    if (holder && *holder && holderIsGone(**holder)) {
      auto took = admin->Eval(kTakeOverScript, {key}, {**holder, value, ttl});
      if (took && took->integer == 1) db_ = n;
    }
  }
  if (db_ == 0) throw std::runtime_error("TestRedis: every test database is in use");

  url_ = withDatabase(base, db_);
  client_ = clientFor(url_);
  auto flushed = client_->Do({"FLUSHDB"});
  if (!flushed) throw std::runtime_error("TestRedis: FLUSHDB failed: " + ErrorText(flushed.error()));
}

TestRedis::~TestRedis() {
  if (db_ == 0) return;
  try {
    (void)client_->Do({"FLUSHDB"});
    auto admin = clientFor(withDatabase(TestRedisBaseURL(), 0));
    (void)admin->Eval(kReleaseScript, {kLockPrefix + std::to_string(db_)}, {lockValue()});
  } catch (...) {
    // The lock expires on its own within the hour.
  }
}

}  // namespace latchkey::testing
