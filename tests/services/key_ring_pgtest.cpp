// The signing keys over a real database and a clock the tests move: when
// keys are published, sign and retire, what several instances agree on, and
// what rotation and revocation change.
#include "services/key_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "jose/jws.h"
#include "repositories/errors.h"
#include "repositories/signing_key_repository.h"
#include "support/audit_lines.h"
#include "support/stores.h"
#include "util/base64url.h"
#include "util/secret_box.h"

namespace latchkey::services {
namespace {

using namespace std::chrono_literals;
using jose::Algorithm;
using Strings = std::vector<std::string>;

constexpr const char* kKEK = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr auto kAhead = 24h;
constexpr auto kRotation = 720h;
constexpr auto kTokenTTL = 1h;
constexpr auto kCacheAge = 1h;  // half of kAhead, capped at an hour
constexpr auto kRowsMaxAge = 5s;

class KeyRingTest : public ::testing::Test {
 protected:
  // Another instance: its own pool and repository on the same database and
  // the same clock.
  std::unique_ptr<KeyRing> Instance(const char* kek = kKEK) {
    auto pool = db::PgPool::Create(db_.URL());
    EXPECT_TRUE(pool.has_value());
    return std::make_unique<KeyRing>(repositories::NewSigningKeyRepository(*pool), *SecretBox::FromBase64(kek),
                                     KeyTimings{kAhead, kRotation, kTokenTTL}, [this] { return now_.load(); });
  }

  std::string SignerKid(KeyRing& ring, Algorithm alg = Algorithm::RS256) {
    auto k = ring.Signer(alg);
    EXPECT_TRUE(k.has_value()) << ErrorText(k.error());
    return k ? k->Kid : "";
  }

  // The kids of the key set, in its order.
  Strings Published(KeyRing& ring) {
    auto doc = ring.JWKS();
    EXPECT_TRUE(doc.has_value()) << ErrorText(doc.error());
    Strings kids;
    if (!doc) return kids;
    const boost::json::value set = boost::json::parse(*doc);
    for (const auto& k : set.at("keys").as_array()) kids.emplace_back(k.at("kid").as_string());
    return kids;
  }

  // Whether the key set verifies token, as a relying party would: by kid.
  bool Verifies(KeyRing& ring, const std::string& token) {
    auto doc = ring.JWKS();
    if (!doc) return false;
    const std::string header = *Base64URLDecode(token.substr(0, token.find('.')));
    const boost::json::value kid = boost::json::parse(header).at("kid");
    const boost::json::value set = boost::json::parse(*doc);
    for (const auto& k : set.at("keys").as_array()) {
      if (k.at("kid") != kid) continue;
      auto key = jose::Key::FromJWK(k.as_object());
      return key && jose::VerifyCompact(*key, token).has_value();
    }
    return false;
  }

  std::string Sign(KeyRing& ring) {
    auto k = ring.Signer(Algorithm::RS256);
    EXPECT_TRUE(k.has_value());
    auto jwt = jose::SignJWT(k->Key, k->Kid, boost::json::object{{"sub", "u1"}});
    EXPECT_TRUE(jwt.has_value());
    return *jwt;
  }

  std::string Column(const std::string& column, const std::string& kid) {
    return db_.Scalar("SELECT " + column + " FROM signing_keys WHERE kid = '" + kid + "'");
  }

  static bool Contains(const Strings& kids, const std::string& kid) {
    return std::find(kids.begin(), kids.end(), kid) != kids.end();
  }

  testing::TestDatabase db_;
  std::atomic<Time> now_{
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1})};
  const Time t0_ = now_.load();
};

TEST_F(KeyRingTest, KeysArePublishedAheadSignForTheirTimeAndRetireAfterTheirTokens) {
  auto ring = Instance();
  // The very first key of each algorithm signs at once: nothing it signs
  // can be in anyone's hands yet.
  const std::string a = SignerKid(*ring);
  EXPECT_EQ(Published(*ring).size(), 3u) << "one key per algorithm";
  EXPECT_EQ(Column("not_before", a), db_.Scalar("SELECT timestamptz '2026-03-01 00:00:00+00'"));
  EXPECT_EQ(Column("alg", SignerKid(*ring, Algorithm::ES256)), "ES256");
  EXPECT_EQ(Column("alg", SignerKid(*ring, Algorithm::EdDSA)), "EdDSA");
  const std::string token = Sign(*ring);
  EXPECT_TRUE(Verifies(*ring, token));

  // Not yet time for the next key.
  now_ = t0_ + kRotation - kAhead - 1s;
  EXPECT_EQ(Published(*ring).size(), 3u);

  // The next key is published a full publish-ahead before it signs.
  now_ = t0_ + kRotation - kAhead;
  Strings kids = Published(*ring);
  ASSERT_EQ(kids.size(), 6u);
  EXPECT_EQ(SignerKid(*ring), a);
  std::string b;
  for (const auto& kid : kids) {
    if (kid != a && Column("alg", kid) == "RS256") b = kid;
  }
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(Column("not_before", b), Column("not_after", a));

  now_ = t0_ + kRotation - 1us;
  EXPECT_EQ(SignerKid(*ring), a);
  now_ = t0_ + kRotation;
  EXPECT_EQ(SignerKid(*ring), b);
  EXPECT_TRUE(Verifies(*ring, token)) << "tokens of the previous key still verify";

  // The old key stays until its last token expired and every cached key set
  // was fetched again.
  now_ = t0_ + kRotation + kTokenTTL + kCacheAge - 1s;
  EXPECT_TRUE(Contains(Published(*ring), a));
  now_ = t0_ + kRotation + kTokenTTL + kCacheAge;
  kids = Published(*ring);
  EXPECT_FALSE(Contains(kids, a));
  EXPECT_TRUE(Contains(kids, b));
  EXPECT_EQ(kids.size(), 3u);
}

TEST_F(KeyRingTest, InstancesAgreeAndARaceAddsOneKey) {
  auto first = Instance();
  auto second = Instance();
  auto race = [&] {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (KeyRing* ring : {first.get(), second.get(), first.get(), second.get()}) {
      threads.emplace_back([ring, &failures] {
        if (Error err = ring->Maintain()) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
  };
  race();
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM signing_keys"), "3");
  EXPECT_EQ(SignerKid(*first), SignerKid(*second));

  now_ = t0_ + kRotation - kAhead + 1h;
  race();
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM signing_keys"), "6");
  EXPECT_EQ(db_.Scalar("SELECT count(DISTINCT (alg, generation)) FROM signing_keys"), "6");
  now_ = t0_ + kRotation;
  EXPECT_EQ(SignerKid(*first), SignerKid(*second));
  EXPECT_EQ(Published(*first), Published(*second));
}

TEST_F(KeyRingTest, AKeyWhoseSuccessorCameLateSignsUntilTheSuccessorMay) {
  auto ring = Instance();
  ASSERT_FALSE(ring->Maintain());
  const std::string a = SignerKid(*ring);
  // Nothing ran through the time the next key was due.
  now_ = t0_ + kRotation + 5h;
  EXPECT_EQ(SignerKid(*ring), a);
  Strings kids = Published(*ring);
  ASSERT_EQ(kids.size(), 6u);
  EXPECT_EQ(Column("not_after", a), db_.Scalar("SELECT timestamptz '2026-04-01 05:00:00+00'"));
  now_ = t0_ + kRotation + 5h + kAhead;
  EXPECT_NE(SignerKid(*ring), a);
}

TEST_F(KeyRingTest, RotationPublishesNowAndSignsAfterThePublishAheadTime) {
  auto ring = Instance();
  ASSERT_FALSE(ring->Maintain());
  const std::string a = SignerKid(*ring);
  now_ = t0_ + 2h;
  ::testing::internal::CaptureStderr();
  auto kids = ring->Rotate("operator");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(kids.has_value()) << ErrorText(kids.error());
  ASSERT_EQ(kids->size(), 3u);
  const std::string n = (*kids)[0];
  EXPECT_EQ(Column("alg", n), "RS256");
  const auto audit = testing::AuditLines(log);
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0],
            R"({"audit":"rotate_signing_key","actor":"operator","kid":")" + n +
                R"(","alg":"RS256","signs_from":"2026-03-02T02:00:00Z","signs_until":"2026-04-01T02:00:00Z"})");

  EXPECT_TRUE(Contains(Published(*ring), n)) << "published at once";
  now_ = t0_ + 2h + kAhead - 1s;
  EXPECT_EQ(SignerKid(*ring), a);
  now_ = t0_ + 2h + kAhead;
  EXPECT_EQ(SignerKid(*ring), n);
  EXPECT_TRUE(Contains(Published(*ring), a));
}

TEST_F(KeyRingTest, RevocationTakesTheKeyOutAtOnceOnEveryInstance) {
  auto ring = Instance();
  auto operator_ring = Instance();
  ASSERT_FALSE(ring->Maintain());
  const std::string a = SignerKid(*ring);
  const std::string token = Sign(*ring);
  // The next key is published already when the current one is revoked; it
  // came an hour late, so it signs from a full publish-ahead after that.
  now_ = t0_ + kRotation - kAhead + 1h;
  ASSERT_EQ(Published(*ring).size(), 6u);
  EXPECT_EQ(Column("not_after", a), db_.Scalar("SELECT timestamptz '2026-03-31 01:00:00+00'"));

  ::testing::internal::CaptureStderr();
  Error revoked = operator_ring->Revoke("operator", a);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(revoked) << ErrorText(revoked);
  const auto audit = testing::AuditLines(log);
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0], R"({"audit":"revoke_signing_key","actor":"operator","kid":")" + a + R"("})");

  // The revoking instance drops the key at once; another one when the rows
  // it holds are older than their longest life.
  EXPECT_FALSE(Contains(Published(*operator_ring), a));
  EXPECT_TRUE(Contains(Published(*ring), a));
  now_ = now_.load() + kRowsMaxAge;
  EXPECT_FALSE(Contains(Published(*ring), a));
  EXPECT_FALSE(Verifies(*ring, token));
  // A key made for the purpose signs until the published next key may.
  const std::string e = SignerKid(*ring);
  EXPECT_NE(e, a);
  EXPECT_EQ(Column("not_before", e), db_.Scalar("SELECT timestamptz '2026-03-30 01:00:00+00'"));
  EXPECT_EQ(Column("not_after", e), db_.Scalar("SELECT timestamptz '2026-03-31 01:00:00+00'"));
  now_ = t0_ + kRotation + 1h - 1us;
  EXPECT_EQ(SignerKid(*ring), e);
  now_ = t0_ + kRotation + 1h;
  const std::string b = SignerKid(*ring);
  EXPECT_NE(b, e);
  EXPECT_EQ(Column("not_before", b), Column("not_after", e));

  for (const std::string& kid : {a, std::string("no-such-kid"), std::string("bad\xff")}) {
    SCOPED_TRACE(kid);
    EXPECT_TRUE(Is(operator_ring->Revoke("operator", kid), repositories::ErrNotFound));
  }
}

// Delegates to the store and counts the reads of every row.
class CountingRepo final : public repositories::SigningKeyRepo {
 public:
  explicit CountingRepo(std::shared_ptr<repositories::SigningKeyRepo> inner) : inner_(std::move(inner)) {}
  Result<std::vector<repositories::SigningKeyRow>> ListSigningKeys() override {
    ++lists;
    return inner_->ListSigningKeys();
  }
  Result<bool> AddSigningKey(const repositories::SigningKeyRow& row,
                             const std::vector<repositories::SigningKeyEnd>& ends) override {
    return inner_->AddSigningKey(row, ends);
  }
  Error RevokeSigningKey(const std::string& kid, Time at) override { return inner_->RevokeSigningKey(kid, at); }
  std::atomic<int> lists{0};

 private:
  std::shared_ptr<repositories::SigningKeyRepo> inner_;
};

TEST_F(KeyRingTest, SignaturesAndKeySetsReadTheRowsOncePerTheirLongestLife) {
  auto pool = db::PgPool::Create(db_.URL());
  ASSERT_TRUE(pool.has_value());
  auto repo = std::make_shared<CountingRepo>(repositories::NewSigningKeyRepository(*pool));
  KeyRing ring(repo, *SecretBox::FromBase64(kKEK), KeyTimings{kAhead, kRotation, kTokenTTL, kRowsMaxAge},
               [this] { return now_.load(); });
  ASSERT_FALSE(ring.Maintain());
  const int after_start = repo->lists.load();
  const std::string a = SignerKid(ring);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(SignerKid(ring, i % 2 == 0 ? Algorithm::ES256 : Algorithm::RS256).empty(), false);
    EXPECT_EQ(Published(ring).size(), 3u);
  }
  EXPECT_EQ(repo->lists.load(), after_start);
  now_ = t0_ + kRowsMaxAge;
  EXPECT_EQ(SignerKid(ring), a);
  EXPECT_EQ(repo->lists.load(), after_start + 1);
  // Held rows and the clock decide the hand-over without another read.
  now_ = t0_ + kRotation - kAhead;
  EXPECT_EQ(Published(ring).size(), 6u);
  now_ = t0_ + kRotation - 1s;
  EXPECT_EQ(SignerKid(ring), a);
  const int before_turn = repo->lists.load();
  now_ = t0_ + kRotation;
  EXPECT_NE(SignerKid(ring), a);
  EXPECT_EQ(repo->lists.load(), before_turn);
}

TEST_F(KeyRingTest, PrivateKeysAreStoredSealedUnderTheKeyEncryptionKey) {
  auto ring = Instance();
  const std::string a = SignerKid(*ring);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM signing_keys WHERE private_key LIKE '%PRIVATE%'"), "0");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM signing_keys WHERE public_jwk LIKE '%\"d\"%'"), "0");
  auto stranger = Instance("HxAREhMUFRYXGBkaGxwdHh8AAQIDBAUGBwgJCgsMDQ4=");
  auto signer = stranger->Signer(Algorithm::RS256);
  ASSERT_FALSE(signer.has_value());
  EXPECT_TRUE(Is(signer.error(), ErrSealBroken)) << ErrorText(signer.error());
}

}  // namespace
}  // namespace latchkey::services
