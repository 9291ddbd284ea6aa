// The real binary with a real mail server: a reset asked for while the mail
// server is away, and the binary restarted before it returns, is still
// delivered once it is back; and a database holding addresses that differ
// only in case starts with one line that counts them.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/app.h"
#include "support/http_client.h"
#include "support/mail_server.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/stores.h"

namespace latchkey::testing {
namespace {

TEST(AccountMailProcessTest, AResetAskedWhileTheMailServerIsAwayArrivesAfterARestart) {
  const ScratchDir dir("accountmail");
  TestDatabase database;
  TestRedis redis;
  TestMailServer mail;
  mail.Stop();
  CreateAccount(database, "ada@example.test", "correct horse");
  Env env = ServiceEnvWithFlow(database.URL(), redis.URL());
  env["SMTP_URL"] = mail.URL();
  env["SMTP_CA_FILE"] = mail.CAFile();
  env["MAIL_FROM"] = "Latchkey <noreply@latchkey.test>";
  env["KEY_ENCRYPTION_KEY"] = kTestKeyEncryptionKey;
  const unsigned short port = PortOf(env["SERVER_ADDR"]);
  {
    ServiceProcess p(env, dir);
    ASSERT_TRUE(WaitUntilServing(port)) << p.Stderr();
    auto r = SendRequest(port, "POST", "/api/v1/account/password-reset", R"({"email":"ADA@example.test"})",
                         {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 202) << r->body;
    // The first attempt fails and is logged without the mail's content.
    ASSERT_TRUE(p.WaitForStderr("outbox: mail ")) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("token="), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("ada@example.test"), std::string::npos) << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  }
  EXPECT_EQ(database.Scalar("SELECT status FROM outbox"), "pending");

  mail.Start();
  // Whatever pause the failed attempt left, the message is due within it.
  database.Exec("UPDATE outbox SET next_attempt_at = now()");
  ServiceProcess again(env, dir);
  ASSERT_TRUE(WaitUntilServing(port)) << again.Stderr();
  auto messages = mail.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << again.Stderr();
  auto delivered = ParseDeliveredMail(messages[0]);
  EXPECT_EQ(delivered.subject, "Reset your password");
  EXPECT_EQ(HeaderOf(delivered.headers, "To"), "ada@example.test");
  EXPECT_FALSE(LinkIn(delivered.text, "/reset?token=").empty()) << delivered.text;
  EXPECT_TRUE(Eventually([&] { return database.Scalar("SELECT status FROM outbox") == "sent"; }));
  EXPECT_EQ(database.Scalar("SELECT payload FROM outbox"), "");
  again.Stop();
}

TEST(AccountMailProcessTest, StartUpCountsAddressesHeldInSeveralCasesWithoutNamingThem) {
  const ScratchDir dir("casepairs");
  TestDatabase database;
  TestRedis redis;
  CreateAccount(database, "Pair@example.test", "correct horse");
  // A pair from before addresses were compared without case.
  database.Exec(
      "INSERT INTO users (email, password_hash, first_name, second_name, sex) "
      "VALUES ('pair@example.test', 'h', 'B', 'B', 'MALE')");
  Env env = ServiceEnvWithFlow(database.URL(), redis.URL());
  ServiceProcess p(env, dir);
  ASSERT_TRUE(WaitUntilServing(PortOf(env["SERVER_ADDR"]))) << p.Stderr();
  EXPECT_NE(p.Stderr().find("users: 1 address(es) are each held by more than one account"), std::string::npos)
      << p.Stderr();
  EXPECT_EQ(p.Stderr().find("pair@example.test"), std::string::npos);
  EXPECT_EQ(p.Stderr().find("Pair@example.test"), std::string::npos);
  p.Stop();
}

}  // namespace
}  // namespace latchkey::testing
