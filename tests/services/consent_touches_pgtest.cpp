// Consents' last uses, batched off the requests' path: written by the
// batch thread within its interval, and what is left when the object goes.
#include "services/consent_touches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "repositories/user_repository.h"
#include "support/stores.h"
#include "support/users.h"

namespace latchkey::services {
namespace {

using namespace std::chrono_literals;

// Sets up one user with consents for two clients, both last used long ago. A test notes uses
// through ConsentTouches and reads the effect back from the table with touched().
class ConsentTouchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = testing::NewTestUser(*repositories::NewUserRepository(db_.Pool()), "touched@example.com");
    for (const char* id : {"first", "second"}) {
      models::OAuthClient c;
      c.ClientID = id;
      c.Name = id;
      c.RedirectURIs = R"(["https://app.example.com/cb"])";
      c.GrantTypes = R"(["authorization_code","refresh_token"])";
      c.Scopes = R"(["openid"])";
      auto created = oauth_->CreateOAuthClient(c);
      ASSERT_TRUE(created) << ErrorText(created.error());
      ASSERT_EQ(oauth_->RecordUserConsent(user_, created->ID, std::vector<std::string>{"openid"}), nullptr);
      clients_.push_back(created->ID);
    }
    // Moves both rows far outside the one-minute window, so touched() starts at 0 and a row it
    // counts was written after the setup.
    db_.Exec("UPDATE user_consents SET last_used_at = '2000-01-01T00:00:00Z'");
  }

  // How many of the consents show a use within the last minute.
  std::string touched() const {
    return db_.Scalar("SELECT count(*) FROM user_consents WHERE last_used_at > now() - interval '1 minute'");
  }

  // Must stay the first member: oauth_ is initialized from db_.Pool(), and members are built in
  // the order of their declaration.
  testing::TestDatabase db_;
  std::shared_ptr<repositories::OAuthRepository> oauth_ = repositories::NewOAuthRepository(db_.Pool());
  UUID user_;
  std::vector<UUID> clients_;
};

TEST_F(ConsentTouchesTest, WritesNotedUsesWithinItsInterval) {
  ConsentTouches touches(oauth_, 50ms);
  touches.Note(user_, clients_[0]);
  // A second use of the same consent must not count twice; touched() counts rows, so the result
  // stays 1.
  touches.Note(user_, clients_[0]);
  std::string seen;
  // Polls up to 100 times 50ms, about five seconds, and stops as soon as the write shows. A slow
  // machine thus gets time without slowing the usual run.
  for (int i = 0; i < 100 && seen != "1"; ++i) {
    std::this_thread::sleep_for(50ms);
    seen = touched();
  }
  EXPECT_EQ(seen, "1");
}

TEST_F(ConsentTouchesTest, WritesWhatIsLeftWhenItGoes) {
  {
    // An interval of an hour cannot pass during the test, so the rows seen after the block were
    // written because the object was destroyed.
    ConsentTouches touches(oauth_, std::chrono::hours(1));
    for (const UUID& client : clients_) touches.Note(user_, client);
    EXPECT_EQ(touched(), "0");
  }
  // Read right after the destructor returns, so the destructor has to finish the write and not
  // merely start it.
  EXPECT_EQ(touched(), "2");
}

}  // namespace
}  // namespace latchkey::services
