// Client behaviour that needs a Redis server of the test's own: one that can
// be stopped and started again, listens on a unix socket, asks for passwords
// or speaks TLS. The shared test server is never touched here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "db/redis.h"
#include "support/io_thread.h"
#include "support/private_stores.h"
#include "support/sockets.h"

namespace latchkey::db {
namespace {

using namespace std::chrono_literals;
using latchkey::testing::PrivateRedis;
using latchkey::testing::ScratchDir;
namespace fs = std::filesystem;

int freePort() { return latchkey::testing::FreeLoopbackPort(); }

std::shared_ptr<RedisClient> clientFor(const std::string& url) {
  auto options = ParseRedisURL(url);
  EXPECT_TRUE(options.has_value()) << url << ": " << ErrorText(options.error());
  if (!options) return nullptr;
  return std::make_shared<RedisClient>(*options);
}

std::string clientInfo(RedisClient& client) {
  auto info = client.Do({"CLIENT", "INFO"});
  return info ? info->str : "<error: " + ErrorText(info.error()) + ">";
}

TEST(RedisPrivateServerTest, ServiceReturnsAfterRestart) {
  const int port = freePort();
  const std::string url = "redis://127.0.0.1:" + std::to_string(port);
  PrivateRedis server({"--port", std::to_string(port), "--bind", "127.0.0.1"}, url);
  ASSERT_TRUE(server.Start());

  auto client = clientFor(url + "/5?pool_size=2");
  ASSERT_EQ(client->Set("k", "before", 0ms), nullptr);

  server.Stop();
  auto down = client->Get("k");
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(ErrorText(down.error()).starts_with("dial tcp 127.0.0.1:" + std::to_string(port) + ": "))
      << ErrorText(down.error());

  ASSERT_TRUE(server.Start());
  // Fresh server without persistence: the value is gone, the client works,
  // and the new connection is in the database of the URL again.
  auto after = client->Get("k");
  ASSERT_TRUE(after.has_value()) << ErrorText(after.error());
  EXPECT_EQ(*after, std::nullopt);
  ASSERT_EQ(client->Set("k", "after", 0ms), nullptr);
  EXPECT_NE(clientInfo(*client).find(" db=5 "), std::string::npos) << clientInfo(*client);
}

// A server killed while requests of one I/O thread wait on their shared
// connection fails them all; once it is back, the next command works.
TEST(RedisPrivateServerTest, SharedConnectionOfAKilledServer) {
  const int port = freePort();
  const std::string url = "redis://127.0.0.1:" + std::to_string(port);
  PrivateRedis server({"--port", std::to_string(port), "--bind", "127.0.0.1"}, url);
  ASSERT_TRUE(server.Start());
  auto client = clientFor(url);
  latchkey::testing::IOThread thread;
  std::string results[4];
  // The connection that the thread's callers will share waits in the pool.
  thread.RunAll(1, [&](int) { results[0] = ErrorText(client->Set("k", "v", 0ms)); });
  ASSERT_EQ(results[0], "");

  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);  // the others line up behind the BLPOP within moments
    server.Stop();
  });
  thread.RunAll(4, [&](int i) {
    auto r = i == 0 ? client->Do({"BLPOP", "absent", "10"}) : client->Do({"GET", "k"});
    results[i] = r ? "<reply>" : ErrorText(r.error());
  });
  killer.join();
  for (const auto& r : results) EXPECT_TRUE(r.starts_with("read: ")) << r;

  ASSERT_TRUE(server.Start());
  thread.RunAll(1, [&](int) {
    auto r = client->Set("k", "after", 0ms);
    results[0] = r ? ErrorText(r) : "<ok>";
  });
  EXPECT_EQ(results[0], "<ok>");
}

TEST(RedisPrivateServerTest, UnixSocket) {
  ScratchDir dir("redis");
  const std::string sock = dir.string() + "/redis.sock";
  const std::string url = "unix://" + sock + "?password=p%26w&db=3";
  PrivateRedis server({"--port", "0", "--unixsocket", sock, "--requirepass", "p&w"}, url);
  ASSERT_TRUE(server.Start());

  auto client = clientFor(url);
  ASSERT_EQ(client->Set("k", "v", 0ms), nullptr);
  auto got = client->Get("k");
  ASSERT_TRUE(got.has_value()) << ErrorText(got.error());
  EXPECT_EQ(*got, std::optional<std::string>("v"));
  EXPECT_NE(clientInfo(*client).find(" db=3 "), std::string::npos) << clientInfo(*client);

  auto wrong = clientFor("unix://" + sock + "?password=nope")->Ping(2s);
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(ErrorText(wrong), "auth: WRONGPASS invalid username-password pair or user is disabled.");

  auto missing = clientFor("unix://" + dir.string() + "/none.sock")->Ping(2s);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(ErrorText(missing), "dial unix " + dir.string() + "/none.sock: No such file or directory");
}

TEST(RedisPrivateServerTest, Authentication) {
  const int port = freePort();
  const std::string base = "127.0.0.1:" + std::to_string(port);
  PrivateRedis server({"--port", std::to_string(port), "--bind", "127.0.0.1", "--requirepass", "def pass", "--user",
                       "alice", "on", ">s3cr:t@", "~*", "&*", "+@all"},
                      "redis://:def%20pass@" + base);
  ASSERT_TRUE(server.Start());

  struct Case {
    std::string name;
    std::string url;
    std::string want_error;  // empty: PING answers
  };
  const Case cases[] = {
      {"user and password", "redis://alice:s3cr%3At%40@" + base, ""},
      {"default user's password", "redis://:def%20pass@" + base, ""},
      {"password as option", "redis://" + base + "?password=def%20pass", ""},
      {"wrong password", "redis://alice:nope@" + base,
       "auth: WRONGPASS invalid username-password pair or user is disabled."},
      {"no password", "redis://" + base, "NOAUTH Authentication required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = clientFor(c.url)->Ping(2s);
    if (c.want_error.empty()) {
      EXPECT_EQ(err, nullptr) << ErrorText(err);
    } else {
      EXPECT_EQ(ErrorText(err), c.want_error);
    }
  }
  auto who = clientFor("redis://alice:s3cr%3At%40@" + base)->Do({"ACL", "WHOAMI"});
  ASSERT_TRUE(who.has_value()) << ErrorText(who.error());
  EXPECT_EQ(who->str, "alice");
}

// A self-signed certificate for localhost and 127.0.0.1 only.
bool makeCertificate(const std::string& dir) {
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
      " -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(RedisPrivateServerTest, TLS) {
  ScratchDir scratch("redis_tls");
  const std::string dir = scratch.string();
  ASSERT_TRUE(makeCertificate(dir));
  const int port = freePort();
  const std::string port_text = std::to_string(port);
  PrivateRedis server({"--port", "0", "--tls-port", port_text, "--bind", "127.0.0.1", "127.0.0.2", "--tls-cert-file",
                       dir + "/cert.pem", "--tls-key-file", dir + "/key.pem", "--tls-auth-clients", "no"},
                      "rediss://127.0.0.1:" + port_text + "?skip_verify=true");
  ASSERT_TRUE(server.Start());

  // With skip_verify the self-signed certificate is accepted as it is.
  auto insecure = clientFor("rediss://127.0.0.1:" + port_text + "/2?skip_verify=true");
  ASSERT_EQ(insecure->Set("k", std::string(100000, 'x'), 0ms), nullptr);  // larger than one TLS record
  auto big = insecure->Get("k");
  ASSERT_TRUE(big.has_value()) << ErrorText(big.error());
  EXPECT_EQ(big->value_or("").size(), 100000u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(insecure->Ping(2s), nullptr);  // the pooled TLS connection is reused

  // Requests of one I/O thread share the TLS connection: large and small
  // values, each caller its own.
  latchkey::testing::IOThread thread;
  std::vector<std::string> faults(20);
  thread.RunAll(1, [&](int) { faults[0] = ErrorText(insecure->Ping(2s)); });  // the thread's connection
  ASSERT_EQ(faults[0], "");
  thread.RunAll(20, [&](int i) {
    const std::string key = "k" + std::to_string(i);
    const std::string value(i % 2 == 0 ? 50000 + i : 10 + i, static_cast<char>('a' + i));
    if (Error err = insecure->Set(key, value, 0ms)) faults[i] = ErrorText(err);
    auto got = insecure->Get(key);
    if (!got || got->value_or("") != value) faults[i] += " wrong value for " + key;
  });
  for (const auto& fault : faults) EXPECT_EQ(fault, "");
  // The connection of the plain calls above and the one of the thread.
  EXPECT_EQ(insecure->Stats().open, 2);

  // Verified against the system store, which does not know it.
  Error untrusted = clientFor("rediss://localhost:" + port_text)->Ping(2s);
  EXPECT_TRUE(ErrorText(untrusted).starts_with("tls handshake: certificate verification failed: "))
      << ErrorText(untrusted);

  // Trusted (the store is taken from SSL_CERT_FILE): the name must match too.
  ::setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);
  Error by_name = clientFor("rediss://localhost:" + port_text)->Ping(2s);
  Error by_ip = clientFor("rediss://127.0.0.1:" + port_text)->Ping(2s);
  auto wrong_name = ParseRedisURL("rediss://localhost:" + port_text);
  ASSERT_TRUE(wrong_name.has_value());
  wrong_name->host = "127.0.0.2";  // reaches the same server under a name the certificate lacks
  Error mismatch = RedisClient(*wrong_name).Ping(2s);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(by_name, nullptr) << ErrorText(by_name);
  EXPECT_EQ(by_ip, nullptr) << ErrorText(by_ip);
  EXPECT_TRUE(ErrorText(mismatch).starts_with("tls handshake: certificate verification failed: "))
      << ErrorText(mismatch);
}

}  // namespace
}  // namespace latchkey::db
