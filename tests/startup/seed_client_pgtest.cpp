#include "startup/seed_client.h"

#include <gtest/gtest.h>

#include "repositories/oauth_repository.h"
#include "services/helpers.h"
#include "support/stores.h"

namespace latchkey::startup {
namespace {

using testing::TestDatabase;

class SeedClientTest : public ::testing::Test {
 protected:
  std::string Column(const std::string& column) {
    return db_.Scalar("SELECT " + column + " FROM oauth_clients WHERE client_id = 'seeded'");
  }

  TestDatabase db_;
  std::shared_ptr<repositories::OAuthRepository> repo_ = repositories::NewOAuthRepository(db_.Pool());
};

TEST_F(SeedClientTest, StoresATrustedClientWithHashedSecretAndJSONLists) {
  config::ClientConf conf{"seeded",
                          "s3cret",
                          "Seeded",
                          std::nullopt,
                          std::vector<std::string>{"authorization_code", "refresh_token"},
                          std::vector<std::string>{"a \"quoted\" scope", "", " b"}};
  ASSERT_EQ(seedClient(*repo_, conf), nullptr);

  EXPECT_EQ(Column("count(*)"), "1");
  EXPECT_EQ(Column("trusted"), "t");
  EXPECT_EQ(Column("is_active"), "t");
  EXPECT_EQ(Column("name"), "Seeded");
  EXPECT_EQ(Column("redirect_uris::text"), "null");
  EXPECT_EQ(Column("grant_types::text"), R"(["authorization_code","refresh_token"])");
  EXPECT_EQ(Column("scopes::text"), R"(["a \"quoted\" scope",""," b"])");
  std::string hash = Column("client_secret");
  EXPECT_NE(hash, "s3cret");
  EXPECT_TRUE(services::BcryptVerify("s3cret", hash));
}

TEST_F(SeedClientTest, EveryRunReplacesSecretNameAndListsButKeepsTheFlags) {
  config::ClientConf conf{"seeded",
                          "first",
                          "One",
                          std::vector<std::string>{"https://a.test/cb"},
                          std::vector<std::string>{"refresh_token"},
                          std::vector<std::string>{"profile:read"}};
  ASSERT_EQ(seedClient(*repo_, conf), nullptr);
  std::string id = Column("id");
  db_.Exec("UPDATE oauth_clients SET is_active = false, trusted = false WHERE client_id = 'seeded'");

  conf.Secret = "second";
  conf.Name = "Two";
  conf.RedirectURIs = std::nullopt;
  conf.Scopes = std::vector<std::string>{};
  ASSERT_EQ(seedClient(*repo_, conf), nullptr);

  EXPECT_EQ(Column("count(*)"), "1");
  EXPECT_EQ(Column("id"), id);
  EXPECT_EQ(Column("name"), "Two");
  EXPECT_EQ(Column("redirect_uris::text"), "null");
  EXPECT_EQ(Column("scopes::text"), "[]");
  EXPECT_EQ(Column("is_active"), "f");
  EXPECT_EQ(Column("trusted"), "f");
  std::string hash = Column("client_secret");
  EXPECT_TRUE(services::BcryptVerify("second", hash));
  EXPECT_FALSE(services::BcryptVerify("first", hash));
}

TEST_F(SeedClientTest, AnEmptySecretStoresAClientWithoutSecret) {
  config::ClientConf conf{"seeded",
                          "",
                          "Public",
                          std::nullopt,
                          std::vector<std::string>{"refresh_token"},
                          std::vector<std::string>{"profile:read"}};
  ASSERT_EQ(seedClient(*repo_, conf), nullptr);
  EXPECT_EQ(Column("client_secret"), "");
}

TEST_F(SeedClientTest, ASecretBcryptCannotHoldIsRefusedAndNothingIsStored) {
  config::ClientConf conf{"seeded",
                          std::string(73, 'x'),
                          "Long",
                          std::nullopt,
                          std::vector<std::string>{"refresh_token"},
                          std::vector<std::string>{"profile:read"}};
  Error err = seedClient(*repo_, conf);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(Is(err, services::ErrPasswordTooLong)) << ErrorText(err);
  EXPECT_EQ(ErrorText(err).find(conf.Secret), std::string::npos) << "the secret must not appear in the error";
  EXPECT_EQ(Column("count(*)"), "0");
}

TEST_F(SeedClientTest, ARedirectAddressThatNoClientMayHoldStopsTheSeed) {
  config::ClientConf conf{"seeded",
                          "s3cret",
                          "Seeded",
                          std::vector<std::string>{"https://a.test/cb", "http://127.0.0.1.evil.example/cb"},
                          std::vector<std::string>{"authorization_code"},
                          std::vector<std::string>{"profile:read"}};
  Error err = seedClient(*repo_, conf);
  EXPECT_EQ(ErrorText(err), "CLIENT_REDIRECT_URIS: \"http://127.0.0.1.evil.example/cb\" has a malformed host or port");
  EXPECT_EQ(Column("count(*)"), "0");
}

}  // namespace
}  // namespace latchkey::startup
