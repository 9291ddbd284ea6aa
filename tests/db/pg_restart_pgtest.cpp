// A pool outlives a restart of its server: while the server is down
// statements fail with the connection error, and once it is back the pool
// serves again without anyone recreating it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "db/pg.h"
#include "support/sockets.h"

namespace latchkey::db {
namespace {

// A PostgreSQL server of the test's own, in a temporary directory, started
// and stopped with the project's store scripts.
class PrivateServer {
 public:
  PrivateServer() {
    char dir[] = "/tmp/latchkey_pg_restart_XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    port_ = freePort();
  }
  ~PrivateServer() {
    if (dir_.empty()) return;
    Stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool Start() { return run("start_postgres '" + dir_ + "' " + std::to_string(port_)); }
  bool Stop() { return run("stop_postgres '" + dir_ + "'"); }
  std::string URL() const {
    return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable&pool_max_conns=2";
  }

 private:
  static int freePort() { return latchkey::testing::FreeLoopbackPort(); }
  bool run(const std::string& step) {
    std::string cmd = "bash -c '. \"$0\"/scripts/lib/stores.sh && " + escape(step) + "' " LATCHKEY_SOURCE_DIR;
    return std::system(cmd.c_str()) == 0;
  }
  // Quotes text for use inside a single-quoted shell word.
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string dir_;
  int port_ = 0;
};

constexpr Statement kBackend{"restart_backend", "SELECT pg_backend_pid()::text"};

TEST(PgRestartTest, PoolServesAgainAfterServerRestart) {
  PrivateServer server;
  ASSERT_TRUE(server.Start());
  auto pool = PgPool::Create(server.URL());
  ASSERT_TRUE(pool);
  auto before = (*pool)->QueryRow(kBackend, {});
  ASSERT_TRUE(before) << ErrorText(before.error());

  ASSERT_TRUE(server.Stop());
  auto down = (*pool)->QueryRow(kBackend, {});
  ASSERT_FALSE(down);
  EXPECT_NE(ErrorText(down.error()).find("Connection refused"), std::string::npos) << ErrorText(down.error());
  EXPECT_EQ(SQLState(down.error()), "");

  ASSERT_TRUE(server.Start());
  auto after = (*pool)->QueryRow(kBackend, {});
  ASSERT_TRUE(after) << ErrorText(after.error());
  EXPECT_NE(after->Text(0, 0), before->Text(0, 0));
  EXPECT_EQ((*pool)->Ping(std::chrono::seconds(5)), nullptr);
  auto tx = (*pool)->Begin();
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->QueryRow(kBackend, {}));
  EXPECT_EQ(tx->Commit(), nullptr);
}

}  // namespace
}  // namespace latchkey::db
