// What start-up reads: durations, .env text, the settings read from it, and
// the connection URLs of both stores. The input is offered to every reader.
#include <libpq-fe.h>

#include <chrono>
#include <map>
#include <string>

#include "config/config.h"
#include "db/pg_conninfo.h"
#include "db/redis.h"
#include "fuzz_check.h"
#include "util/duration.h"

namespace {

using latchkey::ParseDuration;
namespace config = latchkey::config;
using std::chrono::nanoseconds;

std::string Nanos(nanoseconds d) { return std::to_string(d.count()) + "ns"; }

// Hours, minutes and seconds with nine fraction digits, as Go writes long
// durations.
std::string Clock(nanoseconds d) {
  std::string out = d.count() < 0 ? "-" : "";
  // The magnitude of the smallest value does not fit its own type.
  using U = unsigned long long;
  const U n = d.count() < 0 ? U{0} - static_cast<U>(d.count()) : static_cast<U>(d.count());
  const U second = 1000000000ULL;
  const U minute = 60 * second;
  const U hour = 60 * minute;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lluh%llum%llu.%09llus", n / hour, n % hour / minute, n % minute / second,
                n % second);
  return out + buf;
}

void CheckDuration(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d) return;
  FUZZ_CHECK(ParseDuration(Nanos(*d)) == *d);
  FUZZ_CHECK(ParseDuration(Clock(*d)) == *d);
}

std::string Quote(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    switch (ch) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += ch;
    }
  }
  return out + "\"";
}

void CheckDotEnv(std::string_view text) {
  auto vars = config::ParseDotEnv(text);
  if (!vars) return;
  std::string again;
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : *vars) {
    FUZZ_CHECK(!k.empty());
    FUZZ_CHECK(k.find_first_of(" \t=#\"'\n") == std::string::npos);
    FUZZ_CHECK(env.emplace(k, v).second);  // each key once, its last value
    again += "export " + k + "=" + Quote(v) + "\n";
  }
  // Written back with every value quoted, the file reads the same.
  FUZZ_CHECK(config::ParseDotEnv(again) == *vars);

  // The settings read from the file: whatever they hold, a problem is an
  // error, never a crash; what is read is what the file said.
  auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto conf = config::Read(lookup);
  if (!conf) return;
  // A required variable that is present counts as set, also when empty (an
  // empty secret stores the client without one).
  FUZZ_CHECK(env.contains("POSTGRES_URL") && conf->Postgres.URL == env["POSTGRES_URL"]);
  FUZZ_CHECK(env.contains("CLIENT_SECRET") && conf->Client.Secret == env["CLIENT_SECRET"]);
  if (auto ttl = lookup("JWT_TTL"); ttl && !ttl->empty()) FUZZ_CHECK(ParseDuration(*ttl) == conf->JWT.TTL);
  FUZZ_CHECK(conf->Server.Workers > 0);
}

void CheckPostgresURL(std::string_view text) {
  auto settings = latchkey::db::internal::ParseConnSettings(text, 4);
  if (!settings) return;
  const auto& o = settings->options;
  FUZZ_CHECK(o.max_conns >= 1 && o.min_conns >= 0 && o.min_conns <= o.max_conns);
  FUZZ_CHECK(o.max_conn_lifetime.count() >= 0 && o.max_conn_idle_time.count() >= 0);
  FUZZ_CHECK(settings->connect_timeout.count() >= 0);
  // What is left is for libpq, and libpq takes it (it refuses the pool's
  // parameters as unknown options).
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(settings->libpq_conninfo.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  FUZZ_CHECK(opts != nullptr);
  PQconninfoFree(opts);
}

void CheckRedisURL(std::string_view text) {
  auto opts = latchkey::db::ParseRedisURL(text);
  if (!opts) return;
  using Transport = latchkey::db::RedisOptions::Transport;
  FUZZ_CHECK(opts->database >= 0 && opts->pool_size >= 0);
  if (opts->transport == Transport::kUnix) {
    FUZZ_CHECK(opts->path.starts_with('/'));
  } else {
    FUZZ_CHECK(opts->port >= 1 && opts->port <= 65535);
    FUZZ_CHECK(!opts->host.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = latchkey::fuzz::Text(data, size);
  CheckDuration(text);
  CheckDotEnv(text);
  CheckPostgresURL(text);
  CheckRedisURL(text);
  return 0;
}
