// A pool outlives a restart of its server: while the server is down
// statements fail with the connection error, and once it is back the pool
// serves again without anyone recreating it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "db/pg.h"
#include "support/private_stores.h"

namespace latchkey::db {
namespace {

using latchkey::testing::PrivatePostgres;

constexpr Statement kBackend{"restart_backend", "SELECT pg_backend_pid()::text"};

TEST(PgRestartTest, PoolServesAgainAfterServerRestart) {
  PrivatePostgres server;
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
