// The outbox end to end: messages stored sealed, sent through a real mail
// server (aiosmtpd with STARTTLS and AUTH), retried with a growing pause
// while the server is away, given up after the last attempt, and sent once
// by several senders at a time.
#include "services/outbox.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "metrics/registry.h"
#include "services/mailer.h"
#include "support/app.h"
#include "support/mail_server.h"
#include "support/stores.h"

namespace latchkey::services {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;
using testing::TestMailServer;

SecretBox testBox() { return *SecretBox::FromBase64(testing::kTestKeyEncryptionKey); }

OutboxOptions quick() {
  OutboxOptions o;
  o.first_retry = 50ms;
  o.max_retry = 200ms;
  o.max_attempts = 3;
  return o;
}

class OutboxTest : public ::testing::Test {
 protected:
  std::unique_ptr<Outbox> NewOutbox(const TestMailServer& server, OutboxOptions options = quick()) {
    auto outbox = std::make_unique<Outbox>(std::make_shared<repositories::OutboxRepository>(db_.Pool()), testBox(),
                                           registry_, options);
    MailerOptions mail{*ParseSMTPURL(server.URL()), "Latchkey Tester <noreply@latchkey.test>", server.CAFile(), 10s};
    auto mailer = std::make_shared<Mailer>(mail);
    outbox->Handle(kMailKind, [mailer](std::string_view payload) { return mailer->Send(*DecodeMail(payload)); });
    return outbox;
  }

  // Stores a mail as a change would, in a transaction of its own.
  UUID Queue(const Outbox& outbox, const MailMessage& m) {
    auto message = outbox.Seal(kMailKind, EncodeMail(m));
    EXPECT_TRUE(message.has_value());
    auto tx = db_.Pool()->Begin();
    EXPECT_TRUE(tx.has_value());
    EXPECT_FALSE(repositories::InsertOutboxMessage(*tx, *message));
    EXPECT_FALSE(tx->Commit());
    return message->ID;
  }

  std::string Column(const UUID& id, const std::string& column) {
    return db_.Scalar("SELECT " + column + " FROM outbox WHERE id = '" + ToString(id) + "'");
  }

  // Runs passes until the message is no longer pending or the bound passes.
  void RunUntilFinished(Outbox& outbox, const UUID& id) {
    for (int i = 0; i < 200 && Column(id, "status") == "pending"; ++i) {
      outbox.RunPass();
      std::this_thread::sleep_for(20ms);
    }
  }

  TestDatabase db_;
  metrics::Registry registry_;
  const MailMessage reset_{"ada@example.test", "Passwort zurücksetzen — für Ada Lovelace, bitte heute noch öffnen",
                           "Öffnen Sie https://front.test/reset?token=SECRET-TOKEN\nDanke.\n",
                           "<p>Öffnen Sie <a href=\"https://front.test/reset?token=SECRET-TOKEN\">den Link</a></p>\n"};
};

TEST_F(OutboxTest, SendsASealedMailThroughSTARTTLSAndAuthAndDropsItsBody) {
  TestMailServer server;
  auto outbox = NewOutbox(server);
  const UUID id = Queue(*outbox, reset_);
  // At rest the link is not readable.
  EXPECT_EQ(Column(id, "payload").find("SECRET-TOKEN"), std::string::npos);
  EXPECT_EQ(Column(id, "status"), "pending");

  outbox->RunPass();
  auto messages = server.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  auto mail = testing::ParseDeliveredMail(messages[0]);
  EXPECT_EQ(mail.subject, reset_.Subject);
  EXPECT_EQ(mail.text, reset_.Text);
  EXPECT_EQ(mail.html, reset_.HTML);
  EXPECT_EQ(testing::HeaderOf(mail.headers, "To"), "ada@example.test");
  EXPECT_EQ(testing::HeaderOf(mail.headers, "From"), "Latchkey Tester <noreply@latchkey.test>");
  EXPECT_TRUE(testing::HeaderOf(mail.headers, "Message-ID").ends_with("@latchkey.test>"));
  EXPECT_NE(testing::HeaderOf(mail.headers, "Date").find(" +0000"), std::string::npos);
  EXPECT_NE(messages[0].find("X-Envelope-From: noreply@latchkey.test\r\n"), std::string::npos) << messages[0];
  // Every header line of the raw message is ASCII: the subject travels as
  // encoded words.
  const std::string head = messages[0].substr(0, messages[0].find("\r\n\r\n"));
  for (unsigned char ch : head) ASSERT_LT(ch, 0x80) << head;

  EXPECT_EQ(Column(id, "status"), "sent");
  EXPECT_EQ(Column(id, "payload"), "");
  EXPECT_EQ(Column(id, "attempts"), "1");
}

TEST_F(OutboxTest, SendsWithTLSFromTheStart) {
  TestMailServer server(TestMailServer::Mode::kImplicitTLS);
  auto outbox = NewOutbox(server);
  const UUID id = Queue(*outbox, reset_);
  RunUntilFinished(*outbox, id);
  EXPECT_EQ(Column(id, "status"), "sent") << Column(id, "last_error");
  EXPECT_EQ(server.WaitForMessages(1).size(), 1u);
}

TEST_F(OutboxTest, RefusesAServerWithoutSTARTTLSUnlessTheAddressTurnsItOff) {
  TestMailServer server(TestMailServer::Mode::kPlain);
  {
    auto outbox = NewOutbox(server);
    const UUID id = Queue(*outbox, reset_);
    outbox->RunPass();
    EXPECT_EQ(Column(id, "status"), "pending");
    EXPECT_EQ(Column(id, "attempts"), "1");
    EXPECT_NE(Column(id, "last_error"), "<null>");
    EXPECT_TRUE(server.Messages().empty());
    db_.Exec("DELETE FROM outbox");
  }
  auto outbox = std::make_unique<Outbox>(std::make_shared<repositories::OutboxRepository>(db_.Pool()), testBox(),
                                         registry_, quick());
  auto mailer = std::make_shared<Mailer>(
      MailerOptions{*ParseSMTPURL(server.URL() + "?starttls=off"), "noreply@latchkey.test", "", 10s});
  outbox->Handle(kMailKind, [mailer](std::string_view payload) { return mailer->Send(*DecodeMail(payload)); });
  const UUID id = Queue(*outbox, reset_);
  outbox->RunPass();
  EXPECT_EQ(Column(id, "status"), "sent") << Column(id, "last_error");
}

TEST_F(OutboxTest, WaitsForAServerThatIsAwayAndLosesNothing) {
  TestMailServer server;
  server.Stop();
  OutboxOptions options = quick();
  options.max_attempts = 50;
  auto outbox = NewOutbox(server, options);
  const UUID id = Queue(*outbox, reset_);
  outbox->RunPass();
  outbox->RunPass();  // not due yet: the pause after the first failure
  EXPECT_EQ(Column(id, "attempts"), "1");
  EXPECT_EQ(Column(id, "status"), "pending");
  // The stored reason is the server's absence, not the mail.
  EXPECT_EQ(Column(id, "last_error").find("SECRET"), std::string::npos);

  server.Start();
  RunUntilFinished(*outbox, id);
  EXPECT_EQ(Column(id, "status"), "sent");
  auto messages = server.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(testing::ParseDeliveredMail(messages[0]).text, reset_.Text);
}

TEST_F(OutboxTest, GivesUpAfterTheLastAttemptAndDropsTheBody) {
  TestMailServer server;
  server.Stop();
  auto outbox = NewOutbox(server);
  const UUID id = Queue(*outbox, reset_);
  RunUntilFinished(*outbox, id);
  EXPECT_EQ(Column(id, "status"), "failed");
  EXPECT_EQ(Column(id, "attempts"), "3");
  EXPECT_EQ(Column(id, "payload"), "");
  EXPECT_EQ(Column(id, "last_error").find("SECRET"), std::string::npos);
  EXPECT_NE(registry_.Expose().find("latchkey_outbox_deliveries_total{kind=\"mail\",outcome=\"failed\"} 1"),
            std::string::npos)
      << registry_.Expose();
}

TEST_F(OutboxTest, GivesUpAtOnceOnWhatCannotBeDelivered) {
  TestMailServer server;
  auto outbox = NewOutbox(server);
  // Sealed under another key, as after a change of the setting.
  SecretBox other(std::array<unsigned char, SecretBox::kKeyBytes>{1, 2, 3});
  repositories::OutboxMessage foreign{NewUUID(), kMailKind, *other.Seal(EncodeMail(reset_), "x")};
  ASSERT_FALSE(repositories::OutboxRepository(db_.Pool()).Insert(foreign));
  // And a recipient that would break out of its header.
  MailMessage injected = reset_;
  injected.To = "ada@example.test>\r\nBcc: eve@example.test";
  const UUID bad = Queue(*outbox, injected);
  outbox->RunPass();
  EXPECT_EQ(Column(foreign.ID, "status"), "failed");
  EXPECT_EQ(Column(bad, "status"), "failed");
  EXPECT_EQ(Column(bad, "attempts"), "1");
  EXPECT_TRUE(server.Messages().empty());
}

TEST_F(OutboxTest, SeveralSendersSendEachMessageOnce) {
  TestMailServer server;
  auto first = NewOutbox(server);
  auto second = NewOutbox(server);
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) {
    MailMessage m = reset_;
    m.Subject = "message " + std::to_string(i);
    (void)Queue(*first, m);
  }
  std::thread a([&] { first->RunPass(); });
  std::thread b([&] { second->RunPass(); });
  a.join();
  b.join();
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM outbox WHERE status = 'sent'"), std::to_string(kMessages));
  auto messages = server.WaitForMessages(kMessages);
  std::set<std::string> subjects;
  for (const auto& m : messages) subjects.insert(testing::ParseDeliveredMail(m).subject);
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kMessages));
}

TEST_F(OutboxTest, LeavesKindsItDoesNotKnowToOthers) {
  TestMailServer server;
  auto outbox = NewOutbox(server);
  auto message = outbox->Seal("something_else", "{}");
  ASSERT_TRUE(message.has_value());
  ASSERT_FALSE(repositories::OutboxRepository(db_.Pool()).Insert(*message));
  outbox->RunPass();
  EXPECT_EQ(Column(message->ID, "status"), "pending");
  EXPECT_EQ(Column(message->ID, "attempts"), "0");
}

TEST_F(OutboxTest, RemovesFinishedMessagesAfterAWhile) {
  TestMailServer server;
  auto outbox = NewOutbox(server);
  const UUID old_id = Queue(*outbox, reset_);
  const UUID new_id = Queue(*outbox, reset_);
  outbox->RunPass();
  db_.Exec("UPDATE outbox SET finished_at = now() - interval '8 days' WHERE id = '" + ToString(old_id) + "'");
  outbox->RunPass();
  EXPECT_EQ(Column(old_id, "status"), "<none>");
  EXPECT_EQ(Column(new_id, "status"), "sent");
}

}  // namespace
}  // namespace latchkey::services
