#include <gtest/gtest.h>

#include "db/redis.h"

namespace latchkey::db {
namespace {

using Transport = RedisOptions::Transport;

struct Want {
  Transport transport = Transport::kTCP;
  std::string host = "localhost";
  int port = 6379;
  std::string path;
  std::string username;
  std::string password;
  int database = 0;
  bool skip_verify = false;
  int pool_size = 0;
};

TEST(ParseRedisURLTest, Accepted) {
  struct Case {
    std::string name;
    std::string url;
    Want want;
  };
  const Case cases[] = {
      {"host only", "redis://cache", {.host = "cache"}},
      {"host and port", "redis://127.0.0.1:56380", {.host = "127.0.0.1", .port = 56380}},
      {"database in the path", "redis://cache:6380/7", {.host = "cache", .port = 6380, .database = 7}},
      {"database as option", "redis://cache?db=12", {.host = "cache", .database = 12}},
      {"trailing slash", "redis://cache/", {.host = "cache"}},
      {"empty host", "redis://", {}},
      {"password only", "redis://:s3cret@cache", {.host = "cache", .password = "s3cret"}},
      {"user and password, percent-encoded",
       "redis://al%40ice:p%3Aw%2Fd%20x@cache:1/2",
       {.host = "cache", .port = 1, .username = "al@ice", .password = "p:w/d x", .database = 2}},
      {"user without password", "redis://alice@cache", {.host = "cache", .username = "alice"}},
      {"IPv6 literal", "redis://[::1]:7000", {.host = "::1", .port = 7000}},
      {"scheme in capitals", "REDIS://cache", {.host = "cache"}},
      {"pool size", "redis://cache?pool_size=3", {.host = "cache", .pool_size = 3}},
      {"TLS",
       "rediss://cache.example:6390/1",
       {.transport = Transport::kTLS, .host = "cache.example", .port = 6390, .database = 1}},
      {"TLS, skip_verify",
       "rediss://cache?skip_verify=true",
       {.transport = Transport::kTLS, .host = "cache", .skip_verify = true}},
      {"TLS, insecure_skip_verify",
       "rediss://cache?insecure_skip_verify=1",
       {.transport = Transport::kTLS, .host = "cache", .skip_verify = true}},
      {"TLS, verification asked for",
       "rediss://cache?skip_verify=false",
       {.transport = Transport::kTLS, .host = "cache"}},
      {"unix socket", "unix:///run/redis/redis.sock", {.transport = Transport::kUnix, .path = "/run/redis/redis.sock"}},
      {"unix socket with database and password",
       "unix:///run/redis.sock?db=4&password=p%26w",
       {.transport = Transport::kUnix, .path = "/run/redis.sock", .password = "p&w", .database = 4}},
      {"unix socket with user info",
       "unix://bob:pw@/tmp/r.sock",
       {.transport = Transport::kUnix, .path = "/tmp/r.sock", .username = "bob", .password = "pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRedisURL(c.url);
    ASSERT_TRUE(got.has_value()) << ErrorText(got.error());
    EXPECT_EQ(got->transport, c.want.transport);
    if (c.want.transport != Transport::kUnix) {
      EXPECT_EQ(got->host, c.want.host);
      EXPECT_EQ(got->port, c.want.port);
    }
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->username, c.want.username);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->database, c.want.database);
    EXPECT_EQ(got->tls_insecure_skip_verify, c.want.skip_verify);
    EXPECT_EQ(got->pool_size, c.want.pool_size);
  }
}

TEST(ParseRedisURLTest, Refused) {
  struct Case {
    std::string name;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"http scheme", "http://cache:6379", "unsupported scheme \"http\" (want redis, rediss, unix or redis-sentinel)"},
      {"no scheme", "cache:6379", "unsupported scheme \"cache\" (want redis, rediss, unix or redis-sentinel)"},
      {"not a URL", "redis//cache", "malformed URL: mismatch"},
      {"empty", "", "malformed URL: mismatch"},
      {"port not a number", "redis://cache:port", "invalid port \"\""},
      {"port out of range", "redis://cache:70000", "invalid port \"70000\""},
      {"port zero", "redis://cache:0", "invalid port \"0\""},
      {"empty port", "redis://cache:", "invalid port \"\""},
      {"database not a number", "redis://cache/zero", "invalid database number \"zero\""},
      {"negative database", "redis://cache/-1", "invalid database number \"-1\""},
      {"nested path", "redis://cache/1/2", "invalid database number \"1/2\""},
      {"database twice", "redis://cache/1?db=2", "database number given both in the path and as db"},
      {"bad db option", "unix:///tmp/r.sock?db=x", "invalid database number \"x\""},
      {"unknown option", "redis://cache?timeout=5", "unknown option \"timeout\""},
      {"bad flag", "rediss://cache?skip_verify=maybe", "invalid value \"maybe\" for option skip_verify"},
      {"unix without path", "unix://", "missing unix socket path"},
      {"unix with host", "unix://host/tmp/r.sock", "a unix URL takes no host or port"},
      {"fragment", "redis://cache#x", "unexpected fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRedisURL(c.url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(ErrorText(got.error()), c.want);
  }
}

TEST(ParseRedisURLTest, Sentinels) {
  auto got = ParseRedisURL(
      "redis-sentinel://al%40ice:p%3Aw@10.0.0.1:26379,sentinel-b:26380,[::1]:26381,sentinel-d/my%20master"
      "?db=3&sentinel_password=s%26p&sentinel_username=watch&pool_size=5");
  ASSERT_TRUE(got.has_value()) << ErrorText(got.error());
  EXPECT_EQ(got->master_name, "my master");
  EXPECT_EQ(got->username, "al@ice");
  EXPECT_EQ(got->password, "p:w");
  EXPECT_EQ(got->database, 3);
  EXPECT_EQ(got->pool_size, 5);
  EXPECT_EQ(got->sentinel_username, "watch");
  EXPECT_EQ(got->sentinel_password, "s&p");
  ASSERT_EQ(got->sentinels.size(), 4u);
  const std::pair<std::string, int> want[] = {
      {"10.0.0.1", 26379}, {"sentinel-b", 26380}, {"::1", 26381}, {"sentinel-d", 26379}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got->sentinels[i].host, want[i].first);
    EXPECT_EQ(got->sentinels[i].port, want[i].second);
  }

  auto one = ParseRedisURL("REDIS-SENTINEL://127.0.0.1:5000/mymaster");
  ASSERT_TRUE(one.has_value()) << ErrorText(one.error());
  EXPECT_EQ(one->sentinels.size(), 1u);
  EXPECT_EQ(one->master_name, "mymaster");
  EXPECT_EQ(one->password, "");

  const std::pair<std::string, std::string> refused[] = {
      {"redis-sentinel://127.0.0.1:5000", "missing master name (redis-sentinel://host:port/master-name)"},
      {"redis-sentinel://127.0.0.1:5000/", "missing master name (redis-sentinel://host:port/master-name)"},
      {"redis-sentinel://127.0.0.1:5000/a/b", "missing master name (redis-sentinel://host:port/master-name)"},
      {"redis-sentinel://h:1,,h:2/m", "missing sentinel host in \"\""},
      {"redis-sentinel://h:99999/m", "invalid port \"99999\""},
      {"redis-sentinel://h:/m", "invalid port \"\""},
      {"redis-sentinel://[::1/m", "malformed sentinel address \"[::1\""},
      {"redis-sentinel://h:1/m?db=x", "invalid database number \"x\""},
      {"redis-sentinel://h:1/m?timeout=1", "unknown option \"timeout\""},
      {"redis-sentinel://h:1/m#x", "unexpected fragment"},
      {"redis://cache?sentinel_password=x", "unknown option \"sentinel_password\""},
  };
  for (const auto& [url, want_text] : refused) {
    SCOPED_TRACE(url);
    auto r = ParseRedisURL(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ErrorText(r.error()), want_text);
  }
}

}  // namespace
}  // namespace latchkey::db
