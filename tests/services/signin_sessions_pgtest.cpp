// Sign-in sessions over a real database and a clock the tests move: what a
// cookie resolves to, the idle and absolute ends, how seldom a resolve
// writes, and ending one, all but one, and listing a user's sessions.
#include "services/signin_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "models/api_error.h"
#include "repositories/user_repository.h"
#include "services/helpers.h"
#include "support/stores.h"
#include "support/users.h"
#include "util/uuid.h"

namespace latchkey::services {
namespace {

using namespace std::chrono_literals;

// Sessions here end 168 hours after their start, or after 24 hours without use. The service reads
// time from now_, so tests cross these limits by calling Advance instead of waiting.
class SigninSessionsTest : public ::testing::Test {
 protected:
  SigninSessionsTest()
      : users_(repositories::NewUserRepository(db_.Pool())),
        ada_(testing::NewTestUser(*users_, "ada@test")),
        bob_(testing::NewTestUser(*users_, "bob@test")),
        sessions_(std::make_shared<repositories::SigninSessionRepository>(db_.Pool()), {168h, 24h},
                  [this] { return now_.load(); }) {}

  // Authentication is set five seconds before the start, so a test can tell the two times apart.
  // On failure an empty Started is returned, which avoids reading a Result without a value.
  SigninSessions::Started Start(const UUID& user, const std::string& agent = "Firefox") {
    auto started = sessions_.Start(user, now_.load() - 5s, {"pwd"}, "192.0.2.7", agent);
    EXPECT_TRUE(started.has_value()) << ErrorText(started.error());
    return started ? *started : SigninSessions::Started{};
  }

  void Advance(std::chrono::microseconds d) { now_ = now_.load() + d; }

  // Reads the column as whole microseconds since the epoch, the same text form that Micros gives,
  // so the two compare exactly.
  std::string LastSeen(const UUID& id) {
    return db_.Scalar("SELECT (extract(epoch from last_seen_at) * 1000000)::bigint FROM signin_sessions WHERE id = '" +
                      ToString(id) + "'");
  }

  static std::string Micros(Time t) { return std::to_string(t.time_since_epoch().count()); }

  testing::TestDatabase db_;
  std::shared_ptr<repositories::UserRepository> users_;
  UUID ada_;
  UUID bob_;
  // Cut to microseconds, the precision PostgreSQL keeps, so a time read back equals the time
  // written. It is declared before sessions_, whose clock reads it.
  std::atomic<Time> now_{std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())};
  SigninSessions sessions_;
};

TEST_F(SigninSessionsTest, ACookieResolvesToItsSessionAndOnlyItsDigestIsKept) {
  auto started = Start(ada_);
  // 43 characters are what 32 bytes take in unpadded Base64url: 256 bits / 6, rounded up.
  EXPECT_EQ(started.Token.size(), 43U);
  // The query has no filter, so it must run while this is the only session.
  EXPECT_EQ(db_.Scalar("SELECT token_hash FROM signin_sessions"), sha256Hex(started.Token));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM signin_sessions WHERE token_hash = '" + started.Token + "'"), "0");

  auto found = sessions_.Resolve(started.Token);
  ASSERT_TRUE(found.has_value()) << ErrorText(found.error());
  EXPECT_EQ(found->ID, started.Session.ID);
  EXPECT_EQ(found->UserID, ada_);
  EXPECT_EQ(found->AuthTime, now_.load() - 5s);
  EXPECT_EQ(found->ExpiresAt, now_.load() + 168h);
  EXPECT_EQ(found->AMR, std::vector<std::string>{"pwd"});
  EXPECT_EQ(found->Address, "192.0.2.7");
  EXPECT_EQ(found->UserAgent, "Firefox");

  // Two sign-ins are two sessions.
  EXPECT_NE(Start(ada_).Token, started.Token);
}

TEST_F(SigninSessionsTest, UnknownAndMalformedCookiesNameNoSession) {
  auto started = Start(ada_);
  std::string other = started.Token;
  // Changes one character and keeps the length, giving a well-formed token that was not issued.
  // The check for 'A' makes sure that the character really changes.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  // Empty, unknown, one character too long, right length with foreign characters, and right length
  // ending in half a UTF-8 character: all must give the same not-found error.
  for (const std::string& token :
       {std::string(), other, started.Token + "x", std::string(43, '%'), started.Token.substr(0, 42) + "\xC3"}) {
    SCOPED_TRACE(token);
    auto found = sessions_.Resolve(token);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), models::ErrNotFound);
  }
}

TEST_F(SigninSessionsTest, AResolveWritesAtMostOnceAMinuteAndKeepsTheSessionFromIdling) {
  auto started = Start(ada_);
  const std::string created = LastSeen(started.Session.ID);
  Advance(30s);
  ASSERT_TRUE(sessions_.Resolve(started.Token).has_value());
  EXPECT_EQ(LastSeen(started.Session.ID), created);  // no write yet

  // The resolve at 30 seconds wrote nothing, so the recorded time is now 70 seconds old, over a
  // minute, and this resolve writes.
  Advance(40s);
  ASSERT_TRUE(sessions_.Resolve(started.Token).has_value());
  EXPECT_EQ(LastSeen(started.Session.ID), Micros(now_.load()));

  // Idle for just under the timeout: still live, and seen again.
  Advance(24h - 1s);
  ASSERT_TRUE(sessions_.Resolve(started.Token).has_value());
  // The resolve before this wrote the time again, so the session has been idle for exactly 24
  // hours, and the limit itself already counts as ended.
  Advance(24h);
  auto idle = sessions_.Resolve(started.Token);
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error(), models::ErrNotFound);
}

TEST_F(SigninSessionsTest, UseNeverTakesASessionPastItsAbsoluteEnd) {
  auto started = Start(ada_);
  // Steps of 23 hours stay under the idle limit, so idling cannot be what ends the session.
  for (int day = 1; day <= 7; ++day) {
    Advance(23h);
    ASSERT_TRUE(sessions_.Resolve(started.Token).has_value()) << "day " << day;
  }
  // Seven steps make 161 hours; 7 hours less a second more gives one second before 168. The next
  // second reaches the end exactly, and the session is gone.
  Advance(168h - 7 * 23h - 1s);
  ASSERT_TRUE(sessions_.Resolve(started.Token).has_value());
  Advance(1s);
  auto ended = sessions_.Resolve(started.Token);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), models::ErrNotFound);
}

TEST_F(SigninSessionsTest, EndingOneAllButOneAndListing) {
  auto first = Start(ada_, "first");
  // Moving the clock between starts gives the sessions different times, which the newest-first
  // check below relies on.
  Advance(1s);
  auto second = Start(ada_, "second");
  Advance(1s);
  auto third = Start(ada_, "third");
  auto bobs = Start(bob_);

  // Only its own user ends a session.
  EXPECT_EQ(sessions_.End(bob_, first.Session.ID), models::ErrNotFound);
  // A null error means the session was ended. Another user's session and one already ended both
  // give ErrNotFound.
  EXPECT_EQ(sessions_.End(ada_, first.Session.ID), nullptr);
  EXPECT_EQ(sessions_.End(ada_, first.Session.ID), models::ErrNotFound);
  EXPECT_FALSE(sessions_.Resolve(first.Token).has_value());

  auto listed = sessions_.List(ada_);
  ASSERT_TRUE(listed.has_value()) << ErrorText(listed.error());
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].UserAgent, "third");  // newest first
  EXPECT_EQ((*listed)[1].UserAgent, "second");

  auto ended = sessions_.EndAllExcept(ada_, third.Session.ID);
  ASSERT_TRUE(ended.has_value()) << ErrorText(ended.error());
  // The result names the sessions ended by this call, so the first one, ended earlier, is not in
  // it.
  EXPECT_EQ(*ended, std::vector<UUID>{second.Session.ID});
  EXPECT_TRUE(sessions_.Resolve(third.Token).has_value());
  EXPECT_TRUE(sessions_.Resolve(bobs.Token).has_value());

  // The nil UUID matches no session, so nothing is spared, yet the other user's session lives on.
  auto all = sessions_.EndAllExcept(ada_, NilUUID());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, std::vector<UUID>{third.Session.ID});
  EXPECT_FALSE(sessions_.Resolve(third.Token).has_value());
  EXPECT_TRUE(sessions_.Resolve(bobs.Token).has_value());
}

TEST_F(SigninSessionsTest, ListingLeavesOutSessionsThatIdledOrEnded) {
  Start(ada_, "idle");
  Advance(23h);
  auto live = Start(ada_, "live");
  // The first session is now 25 hours unused, past the 24-hour limit, and the second only 2 hours.
  Advance(2h);
  auto listed = sessions_.List(ada_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().ID, live.Session.ID);
}

TEST_F(SigninSessionsTest, WhatTheBrowserSaysIsKeptOnlyAsStorableText) {
  std::string longAgent(600, 'a');
  // The character takes bytes 511 and 512, counted from zero. Keeping 512 bytes would leave half
  // of it, so 511 are kept.
  longAgent.replace(511, 2, "\xC3\xA9");  // a two-byte character across the cut
  struct Case {
    const char* name;
    std::string agent;
    std::string kept;
  } cases[] = {
      {"not UTF-8", "Mozilla \xFF", ""},
      {"a NUL byte", std::string("a\0b", 3), ""},
      {"too long, cut before a character", longAgent, std::string(511, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = Start(ada_, c.agent);
    auto found = sessions_.Resolve(started.Token);
    // Text that PostgreSQL cannot store must not make the sign-in fail: the session exists and its
    // agent is empty.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->UserAgent, c.kept);
  }
}

}  // namespace
}  // namespace latchkey::services
