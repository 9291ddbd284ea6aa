// An exchange whose COMMIT goes unanswered never costs the grant. The
// service's database connections run through a proxy that loses the COMMIT
// (the server never sees it) or only its answer (the server commits), and
// can stall every connection so that the look at the outcome cannot be made
// in time either.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "db/pg.h"
#include "models/api_error.h"
#include "repositories/oauth_repository.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "services/helpers.h"
#include "services/service.h"
#include "support/codes.h"
#include "support/pg_proxy.h"
#include "support/stores.h"
#include "support/users.h"
#include "util/deadline.h"

namespace latchkey::services {
namespace {

using namespace std::chrono_literals;
using testing::PgProxy;

constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
const ClientAuth kAuth{"app", "", false};

class UndecidedExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::PgPool::Create(proxy_.URL());
    ASSERT_TRUE(pool.has_value());
    auto users = repositories::NewUserRepository(*pool);
    oauth_ = repositories::NewOAuthRepository(*pool);
    svc_ = std::make_unique<Service>(users, oauth_, repositories::NewPositionRepository(*pool), redis_.Client(),
                                     TokenConfig{1h, 7h});
    user_ = testing::NewTestUser(*users, "ada@example.test");
    models::OAuthClient c;
    c.ClientID = "app";
    c.Name = "App";
    c.RedirectURIs = R"(["https://app.test/cb"])";
    c.GrantTypes = R"(["authorization_code","refresh_token"])";
    c.Scopes = R"(["profile:read"])";
    auto client = oauth_->CreateOAuthClient(c);
    ASSERT_TRUE(client.has_value());
    client_ = client->ID;
  }

  std::string NewCode() { return testing::StoreTestCode(*oauth_, user_, client_, R"(["profile:read"])", kChallenge); }

  Result<TokenPair> ExchangeCode(const std::string& code) {
    return svc_->ExchangeCode(kAuth, code, "https://app.test/cb", kVerifier);
  }

  // A request with a deadline of one second, as the HTTP server sets it.
  template <typename Call>
  auto WithinASecond(const Call& call) {
    DeadlineScope scope(std::chrono::steady_clock::now() + 1s);
    return call();
  }

  std::string Scalar(const std::string& sql) { return database_.Scalar(sql); }

  testing::TestDatabase database_;
  testing::TestRedis redis_;
  PgProxy proxy_{database_.URL()};
  std::shared_ptr<repositories::OAuthRepository> oauth_;
  std::unique_ptr<Service> svc_;
  UUID user_{};
  UUID client_{};
};

// The server committed, only the answer was lost: the request still gets the
// pair it issued, and the pair is in force.
TEST_F(UndecidedExchangeTest, CommittedWithoutAnAnswerDeliversThePair) {
  for (bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "refresh" : "code");
    auto first = ExchangeCode(NewCode());
    ASSERT_TRUE(first.has_value()) << ErrorText(first.error());
    proxy_.LoseNextCommit(PgProxy::Loss::kCommitAnswer);
    const std::string code = NewCode();
    auto pair = WithinASecond(
        [&] { return refresh ? svc_->ExchangeRefreshToken(kAuth, first->RefreshToken) : ExchangeCode(code); });
    EXPECT_TRUE(proxy_.Lost());
    ASSERT_TRUE(pair.has_value()) << ErrorText(pair.error());
    EXPECT_TRUE(svc_->ValidateAccessToken(pair->AccessToken).has_value());
    auto next = svc_->ExchangeRefreshToken(kAuth, pair->RefreshToken);
    EXPECT_TRUE(next.has_value()) << ErrorText(next.error());
  }
}

// The COMMIT never reached the server: its backend, idle in the transaction
// with the row locked, is ended, the answer is a store failure, and the old
// refresh token works again at once.
TEST_F(UndecidedExchangeTest, CommitThatNeverArrivedLeavesTheOldTokenWorking) {
  auto first = ExchangeCode(NewCode());
  ASSERT_TRUE(first.has_value()) << ErrorText(first.error());
  proxy_.LoseNextCommit(PgProxy::Loss::kCommit);
  auto lost = WithinASecond([&] { return svc_->ExchangeRefreshToken(kAuth, first->RefreshToken); });
  EXPECT_TRUE(proxy_.Lost());
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(models::IsInternal(lost.error()));
  EXPECT_EQ(Scalar("SELECT count(*) FROM refresh_tokens WHERE spent_at IS NULL"), "1");

  auto again = WithinASecond([&] { return svc_->ExchangeRefreshToken(kAuth, first->RefreshToken); });
  ASSERT_TRUE(again.has_value()) << ErrorText(again.error());
  EXPECT_TRUE(svc_->ValidateAccessToken(again->AccessToken).has_value());
}

// Neither the answer nor a look afterwards gets through: the request is
// answered "try again", and the retry with the same refresh token settles it
// once the database answers. Committed: the retry gets the kept pair, once.
// Rolled back: the retry rotates anew, and the kept access token is gone.
TEST_F(UndecidedExchangeTest, UndecidedExchangeIsSettledByTheRetry) {
  struct Case {
    const char* name;
    PgProxy::Loss loss;
    bool committed;
  };
  for (const Case& c :
       {Case{"committed", PgProxy::Loss::kCommitAnswer, true}, Case{"rolled back", PgProxy::Loss::kCommit, false}}) {
    SCOPED_TRACE(c.name);
    auto first = ExchangeCode(NewCode());
    ASSERT_TRUE(first.has_value()) << ErrorText(first.error());
    proxy_.LoseNextCommit(c.loss, /*then_stall=*/true);
    auto undecided = WithinASecond([&] { return svc_->ExchangeRefreshToken(kAuth, first->RefreshToken); });
    proxy_.Resume();
    ASSERT_FALSE(undecided.has_value());
    EXPECT_EQ(undecided.error(), models::ErrUnavailable);
    const std::string kept = "undecided_exchange:" + sha256Hex(first->RefreshToken);
    auto stored = redis_.Client()->Get(kept);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->find(first->RefreshToken), std::string::npos) << "kept sealed";

    auto retry = WithinASecond([&] { return svc_->ExchangeRefreshToken(kAuth, first->RefreshToken); });
    ASSERT_TRUE(retry.has_value()) << ErrorText(retry.error());
    EXPECT_TRUE(svc_->ValidateAccessToken(retry->AccessToken).has_value());
    EXPECT_EQ((*redis_.Client()->Get(kept)), std::nullopt);
    // The family holds the first pair and the retry's, nothing else: a
    // rolled-back attempt's access token and refresh token are gone.
    const std::string grant =
        Scalar("SELECT grant_id FROM refresh_tokens WHERE token_hash = '" + sha256Hex(first->RefreshToken) + "'");
    EXPECT_EQ(Scalar("SELECT count(*) FROM refresh_tokens WHERE grant_id = '" + grant + "'"), "2");
    auto members = redis_.Client()->SMembers("grant_tokens:" + grant);
    ASSERT_TRUE(members.has_value());
    EXPECT_EQ(members->size(), 2u);
    auto next = svc_->ExchangeRefreshToken(kAuth, retry->RefreshToken);
    ASSERT_TRUE(next.has_value()) << ErrorText(next.error());
    // Handed out once: the old token is spent now, like any rotated one.
    auto twice = svc_->ExchangeRefreshToken(kAuth, first->RefreshToken);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error(), ErrInvalidGrant);
  }
}

}  // namespace
}  // namespace latchkey::services
