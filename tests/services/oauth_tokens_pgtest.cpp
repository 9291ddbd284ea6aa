#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "models/api_error.h"
#include "repositories/oauth_repository.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "services/helpers.h"
#include "services/service.h"
#include "support/codes.h"
#include "support/stores.h"
#include "support/users.h"

namespace latchkey::services {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

class TokenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    users_ = repositories::NewUserRepository(db_.Pool());
    oauth_ = repositories::NewOAuthRepository(db_.Pool());
    svc_ = std::make_unique<Service>(users_, oauth_, repositories::NewPositionRepository(db_.Pool()), redis_.Client(),
                                     TokenConfig{90900ms, 7 * 90900ms}, cache_);
    user_ = testing::CreateTestUser(*users_, "ada@example.test", "pw");
    models::OAuthClient c;
    c.ClientID = "basic-client";
    c.ClientSecret = *HashClientSecret("s3 cr+t");
    c.Name = "Basic";
    c.RedirectURIs = R"(["https://app.test/cb"])";
    c.GrantTypes = R"(["authorization_code"])";
    c.Scopes = R"(["profile:read"])";
    client_ = *oauth_->CreateOAuthClient(c);
  }

  // Stores a code row the way approval does and returns the code.
  std::string StoreCode(const models::ScopeList& scopes) {
    return testing::StoreTestCode(*oauth_, user_.ID, client_.ID, models::EncodeScopes(scopes), kChallenge);
  }

  ClientAuth Auth() const { return ClientAuth{"basic-client", "s3 cr+t", false}; }

  testing::TestDatabase db_;
  testing::TestRedis redis_;
  std::shared_ptr<ClientAuthCache> cache_ = std::make_shared<ClientAuthCache>(5min);
  std::shared_ptr<repositories::UserRepository> users_;
  std::shared_ptr<repositories::OAuthRepository> oauth_;
  std::unique_ptr<Service> svc_;
  models::User user_;
  models::OAuthClient client_;
};

TEST_F(TokenServiceTest, IssuedPairAndItsStoredForms) {
  auto pair = svc_->ExchangeCode(Auth(), StoreCode(std::nullopt), "https://app.test/cb", kVerifier);
  ASSERT_TRUE(pair.has_value()) << ErrorText(pair.error());
  EXPECT_EQ(pair->ExpiresIn, 90);  // the fraction of a second is dropped
  EXPECT_EQ(pair->TokenType, "Bearer");
  EXPECT_EQ(pair->Scope, "");
  ASSERT_TRUE(pair->User.has_value());
  EXPECT_EQ(pair->User->ID, user_.ID);

  auto entry = redis_.Client()->Get(AccessTokenKey(pair->AccessToken));
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(entry->has_value());
  // The entry names the token family: the grant of the code it came from.
  std::string grant = db_.Scalar("SELECT grant_id FROM authorization_codes");
  EXPECT_EQ(**entry, R"({"user_id":")" + ToString(user_.ID) + R"(","scopes":null,"client_id":")" +
                         ToString(client_.ID) + R"(","grant_id":")" + grant + R"("})");
  auto pttl = redis_.Client()->Do({"PTTL", AccessTokenKey(pair->AccessToken)});
  ASSERT_TRUE(pttl.has_value());
  EXPECT_GT(pttl->integer, 0);
  EXPECT_LE(pttl->integer, 90900);

  auto row = oauth_->GetRefreshTokenByHash(sha256Hex(pair->RefreshToken));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->ExpiresAt - row->CreatedAt, std::chrono::microseconds(7 * 90900ms));
  EXPECT_EQ(row->Scopes, "null");
  EXPECT_FALSE(oauth_->GetRefreshTokenByHash(pair->RefreshToken).has_value());
}

// Each access token is listed in its family's set and in the user's set at
// the client, both expiring with their newest member. Ending a family takes
// exactly its own entries out of both and leaves the other families alone.
TEST_F(TokenServiceTest, FamiliesAreEndedThroughTheirOwnSets) {
  auto first = svc_->ExchangeCode(Auth(), StoreCode(std::nullopt), "https://app.test/cb", kVerifier);
  ASSERT_TRUE(first.has_value()) << ErrorText(first.error());
  auto rotated = svc_->ExchangeRefreshToken(Auth(), first->RefreshToken);
  ASSERT_TRUE(rotated.has_value()) << ErrorText(rotated.error());
  auto other = svc_->ExchangeCode(Auth(), StoreCode(std::nullopt), "https://app.test/cb", kVerifier);
  ASSERT_TRUE(other.has_value()) << ErrorText(other.error());

  const UUID grant = *ParseUUID(
      db_.Scalar("SELECT grant_id FROM refresh_tokens WHERE token_hash = '" + sha256Hex(rotated->RefreshToken) + "'"));
  auto members = [&](const std::string& key) {
    auto m = redis_.Client()->SMembers(key);
    EXPECT_TRUE(m.has_value());
    std::sort(m->begin(), m->end());
    return m ? *m : Strings{};
  };
  auto exists = [&](const std::string& key) {
    auto e = redis_.Client()->Exists(key);
    EXPECT_TRUE(e.has_value()) << key;
    return e && *e;
  };
  auto sorted = [](Strings v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::string user_set = TokenSetKey(user_.ID, client_.ID);
  const std::string grant_set = GrantTokenSetKey(grant);
  EXPECT_EQ(members(grant_set), sorted({sha256Hex(first->AccessToken), sha256Hex(rotated->AccessToken)}));
  EXPECT_EQ(members(user_set),
            sorted({sha256Hex(first->AccessToken), sha256Hex(rotated->AccessToken), sha256Hex(other->AccessToken)}));
  for (const std::string& key : {user_set, grant_set}) {
    auto pttl = redis_.Client()->Do({"PTTL", key});
    ASSERT_TRUE(pttl.has_value());
    EXPECT_GT(pttl->integer, 0) << key;
    EXPECT_LE(pttl->integer, 90900) << key;
  }

  // The spent refresh token comes back: its family ends.
  EXPECT_EQ(svc_->ExchangeRefreshToken(Auth(), first->RefreshToken).error(), ErrInvalidGrant);
  for (const auto* gone : {&first->AccessToken, &rotated->AccessToken}) {
    EXPECT_FALSE(exists(AccessTokenKey(*gone)));
  }
  EXPECT_TRUE(exists(AccessTokenKey(other->AccessToken)));
  EXPECT_FALSE(exists(grant_set));
  EXPECT_EQ(members(user_set), Strings{sha256Hex(other->AccessToken)});
  EXPECT_TRUE(svc_->ExchangeRefreshToken(Auth(), other->RefreshToken).has_value());
}

// An access token must end even when its lifetime is below what Redis can
// express: an entry without an expiry would outlive every lifetime.
TEST_F(TokenServiceTest, AccessEntryExpiresForLifetimesBelowAMillisecond) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds ttl;
  };
  const Case cases[] = {{"half a millisecond", 500us}, {"zero", 0ns}, {"negative", -5min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(users_, oauth_, repositories::NewPositionRepository(db_.Pool()), redis_.Client(),
                TokenConfig{c.ttl, 7 * c.ttl});
    auto pair = svc.ExchangeCode(Auth(), StoreCode(std::nullopt), "https://app.test/cb", kVerifier);
    ASSERT_TRUE(pair.has_value()) << ErrorText(pair.error());
    auto pttl = redis_.Client()->Do({"PTTL", AccessTokenKey(pair->AccessToken)});
    ASSERT_TRUE(pttl.has_value());
    // -1 would be a key without expiry; -2 a key already gone.
    EXPECT_NE(pttl->integer, -1);
    EXPECT_LE(pttl->integer, 1);
  }
}

// Redis down, PostgreSQL up: creating a session and issuing a pair are server
// errors, reading a session is invalid_grant, and a failed issue spends
// nothing: no refresh token is stored and the code still exchanges.
TEST_F(TokenServiceTest, RedisFailuresWithPostgresUp) {
  db::RedisOptions o;
  o.host = "127.0.0.1";
  o.port = 1;
  o.dial_timeout = 200ms;
  Service svc(users_, oauth_, repositories::NewPositionRepository(db_.Pool()), std::make_shared<db::RedisClient>(o),
              TokenConfig{1h, 7h});

  EXPECT_TRUE(models::IsInternal(
      svc.CreateOAuthSession("basic-client", "https://app.test/cb", "profile:read", "", kChallenge, "").error()));
  EXPECT_EQ(svc.GetOAuthSession("token").error(), ErrInvalidGrant);
  EXPECT_EQ(svc.SessionLogin("token", "ada@example.test", "pw").error(), ErrInvalidGrant);
  EXPECT_EQ(svc.SessionApprove("token", "approval").error(), ErrInvalidGrant);

  std::string code = StoreCode(Strings{"profile:read"});
  EXPECT_TRUE(models::IsInternal(svc.ExchangeCode(Auth(), code, "https://app.test/cb", kVerifier).error()));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM refresh_tokens"), "0");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM authorization_codes WHERE consumed_at IS NULL"), "1");
  auto pair = svc_->ExchangeCode(Auth(), code, "https://app.test/cb", kVerifier);
  ASSERT_TRUE(pair.has_value()) << ErrorText(pair.error());

  // The same for a refresh: the old refresh token stays unspent and works.
  EXPECT_TRUE(models::IsInternal(svc.ExchangeRefreshToken(Auth(), pair->RefreshToken).error()));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM refresh_tokens WHERE spent_at IS NULL"), "1");
  EXPECT_TRUE(svc_->ExchangeRefreshToken(Auth(), pair->RefreshToken).has_value());
}

TEST_F(TokenServiceTest, ValidateAccessToken) {
  auto pair = svc_->ExchangeCode(Auth(), StoreCode(Strings{"profile:read"}), "https://app.test/cb", kVerifier);
  ASSERT_TRUE(pair.has_value());
  ASSERT_FALSE(redis_.Client()->Set(AccessTokenKey("garbled"), "{not json", 60s));
  ASSERT_FALSE(redis_.Client()->Set(AccessTokenKey("bad-user"), R"({"user_id":"x","scopes":null})", 60s));
  struct Case {
    std::string name;
    std::string token;
    bool valid;
  };
  const Case cases[] = {
      {"as issued", pair->AccessToken, true},
      {"blanks and tab around", " \t" + pair->AccessToken + "  ", true},
      {"empty", "", false},
      {"blanks only", "   ", false},
      {"refresh token", pair->RefreshToken, false},
      {"digest of the token", sha256Hex(pair->AccessToken), false},
      {"entry not JSON", "garbled", false},
      {"user id no UUID", "bad-user", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = svc_->ValidateAccessToken(c.token);
    EXPECT_EQ(info.has_value(), c.valid);
    if (info) {
      EXPECT_EQ(info->UserID, user_.ID);
      EXPECT_EQ(info->ClientID, client_.ID);
      EXPECT_EQ(info->Scopes, (Strings{"profile:read"}));
    } else {
      EXPECT_EQ(info.error(), models::ErrUnauthorized);
    }
  }
  // An expired entry is gone from Redis; validation then refuses the token.
  ASSERT_TRUE(redis_.Client()->Del({AccessTokenKey(pair->AccessToken)}).has_value());
  EXPECT_EQ(svc_->ValidateAccessToken(pair->AccessToken).error(), models::ErrUnauthorized);
}

TEST_F(TokenServiceTest, AuthenticateClientRetriesFormDecodedBasicParts) {
  struct Case {
    std::string name;
    ClientAuth auth;
    bool ok;
  };
  const Case cases[] = {
      {"as stored", {"basic-client", "s3 cr+t", false}, true},
      {"as stored, from Basic", {"basic-client", "s3 cr+t", true}, true},
      {"encoded, from Basic", {"basic%2Dclient", "s3+cr%2Bt", true}, true},
      {"encoded, from the form", {"basic%2Dclient", "s3+cr%2Bt", false}, false},
      {"encoded wrong secret", {"basic%2Dclient", "s3+cr%2Bx", true}, false},
      {"broken escape", {"basic-client", "s3 cr%2", true}, false},
      {"unknown", {"nobody", "", true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = svc_->AuthenticateClient(c.auth);
    EXPECT_EQ(client.has_value(), c.ok);
    if (client) {
      EXPECT_EQ(client->ID, client_.ID);
    } else {
      EXPECT_EQ(client.error(), ErrInvalidClient);
    }
  }
}

TEST_F(TokenServiceTest, RecordedClientSecretsStillFollowTheStoredRow) {
  const ClientAuth wrong{"basic-client", "s3 cr+x", false};
  EXPECT_EQ(svc_->AuthenticateClient(wrong).error(), ErrInvalidClient);
  EXPECT_EQ(cache_->Size(), 0u);
  ASSERT_TRUE(svc_->AuthenticateClient(Auth()).has_value());
  EXPECT_EQ(cache_->Size(), 1u);
  ASSERT_TRUE(svc_->AuthenticateClient(Auth()).has_value());
  EXPECT_EQ(cache_->Size(), 1u);
  EXPECT_EQ(svc_->AuthenticateClient(wrong).error(), ErrInvalidClient);

  // A deactivated client is refused at once, and again once it is active.
  const std::string where = " WHERE id = '" + ToString(client_.ID) + "'";
  db_.Exec("UPDATE oauth_clients SET is_active = false" + where);
  EXPECT_EQ(svc_->AuthenticateClient(Auth()).error(), ErrInvalidClient);
  db_.Exec("UPDATE oauth_clients SET is_active = true" + where);
  EXPECT_TRUE(svc_->AuthenticateClient(Auth()).has_value());

  // A new secret ends the old one at once and is itself checked in full.
  db_.Exec("UPDATE oauth_clients SET client_secret = '" + *HashClientSecret("next secret") + "'" + where);
  EXPECT_EQ(svc_->AuthenticateClient(Auth()).error(), ErrInvalidClient);
  EXPECT_TRUE(svc_->AuthenticateClient({"basic-client", "next secret", false}).has_value());
  EXPECT_EQ(cache_->Size(), 2u);

  // A removed client is unknown, whatever was recorded for it.
  db_.Exec("DELETE FROM oauth_clients" + where);
  EXPECT_EQ(svc_->AuthenticateClient({"basic-client", "next secret", false}).error(), ErrInvalidClient);
}

TEST_F(TokenServiceTest, ARecordedSecretIsNotCheckedAgain) {
  // A stored value that looks like a bcrypt hash but verifies no secret: only
  // the record can let the client in.
  const std::string unverifiable = "$2a$10$" + std::string(53, '.');
  db_.Exec("UPDATE oauth_clients SET client_secret = '" + unverifiable + "' WHERE id = '" + ToString(client_.ID) + "'");
  EXPECT_EQ(svc_->AuthenticateClient(Auth()).error(), ErrInvalidClient);
  cache_->Remember(cache_->KeyFor(client_.ID, unverifiable, "s3 cr+t"));
  EXPECT_TRUE(svc_->AuthenticateClient(Auth()).has_value());
  EXPECT_EQ(svc_->AuthenticateClient({"basic-client", "s3 cr+x", false}).error(), ErrInvalidClient);

  // Without a record kept, every call takes the full check.
  Service uncached(users_, oauth_, repositories::NewPositionRepository(db_.Pool()), redis_.Client(),
                   TokenConfig{1h, 7h}, std::make_shared<ClientAuthCache>(0s));
  EXPECT_EQ(uncached.AuthenticateClient(Auth()).error(), ErrInvalidClient);
}

TEST_F(TokenServiceTest, RevokeResults) {
  auto pair = svc_->ExchangeCode(Auth(), StoreCode(std::nullopt), "https://app.test/cb", kVerifier);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(svc_->RevokeToken({"basic-client", "wrong", false}, pair->RefreshToken), ErrInvalidClient);
  EXPECT_EQ(svc_->RevokeToken(Auth(), "unknown"), nullptr);
  EXPECT_EQ(svc_->RevokeToken(Auth(), pair->RefreshToken), nullptr);
  EXPECT_FALSE(oauth_->GetRefreshTokenByHash(sha256Hex(pair->RefreshToken)).has_value());
}

// A Service whose stores cannot be reached: nothing listens on the ports.
TEST(TokenServiceUnreachable, StoreFailuresMapToTheirAnswers) {
  auto pool = db::PgPool::Create("postgres://postgres@127.0.0.1:1/none?connect_timeout=2");
  ASSERT_TRUE(pool.has_value());
  auto redis_options = db::ParseRedisURL("redis://127.0.0.1:1");
  ASSERT_TRUE(redis_options.has_value());
  Service svc(repositories::NewUserRepository(*pool), repositories::NewOAuthRepository(*pool),
              repositories::NewPositionRepository(*pool), std::make_shared<db::RedisClient>(*redis_options),
              TokenConfig{1h, 7h});
  ClientAuth auth{"web", "secret", false};
  EXPECT_TRUE(models::IsInternal(svc.RevokeToken(auth, "token")));
  EXPECT_EQ(svc.AuthenticateClient(auth).error(), ErrInvalidClient);
  // The grant endpoints tell a store failure from wrong credentials.
  EXPECT_TRUE(models::IsInternal(svc.ExchangeCode(auth, "code", "https://app.test/cb", "v").error()));
  EXPECT_TRUE(models::IsInternal(svc.ExchangeRefreshToken(auth, "token").error()));
  EXPECT_EQ(svc.CreateOAuthSession("web", "https://app.test/cb", "", "", "c", "").error(), ErrUnauthorizedClient);
  EXPECT_EQ(svc.GetOAuthSession("token").error(), ErrInvalidGrant);
  // A token store that cannot be asked is not a verdict on the token.
  EXPECT_EQ(svc.ValidateAccessToken("token").error(), models::ErrUnavailable);
  EXPECT_EQ(svc.SessionAttach("session", "token").error(), ErrAccessDenied);
}

TEST(OAuthErrorValues, TextIsTheCode) {
  EXPECT_EQ(ErrorText(ErrInvalidRequest), "invalid_request");
  EXPECT_EQ(ErrorText(ErrUnauthorizedClient), "unauthorized_client");
  EXPECT_EQ(ErrorText(ErrInvalidClient), "invalid_client");
  EXPECT_EQ(ErrorText(ErrInvalidGrant), "invalid_grant");
  EXPECT_EQ(ErrorText(ErrUnsupportedGrantType), "unsupported_grant_type");
  EXPECT_EQ(ErrorText(ErrAccessDenied), "access_denied");
}

}  // namespace
}  // namespace latchkey::services
