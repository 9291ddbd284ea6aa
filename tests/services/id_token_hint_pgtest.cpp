// ID tokens handed back as hints: what the service accepts as one of its
// own (its key and issuer, whatever the expiry) and what it refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "jose/jws.h"
#include "repositories/openid_repository.h"
#include "repositories/signing_key_repository.h"
#include "services/id_tokens.h"
#include "support/stores.h"
#include "util/secret_box.h"

namespace latchkey::services {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKEK = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kIssuer = "https://id.latchkey.test";

// Holds a service with its own database and key ring. Tests sign tokens with keys from that ring
// through Signed() and hand them to ReadHint, so a case differs from a genuine token only in what
// it changes.
class IDTokenHintTest : public ::testing::Test {
 protected:
  IDTokenHintTest()
      : keys_(std::make_shared<KeyRing>(repositories::NewSigningKeyRepository(db_.Pool()), *SecretBox::FromBase64(kKEK),
                                        KeyTimings{24h, 720h, 1h})),
        tokens_(kIssuer, keys_, std::make_shared<repositories::OpenIDRepository>(db_.Pool()), 1h) {}

  // A token signed as the service signs, with claims changed by the case.
  std::string Signed(boost::json::object claims, jose::Algorithm alg = jose::Algorithm::RS256) {
    // Takes the key from the ring that tokens_ also uses, so the kid in the header is one ReadHint
    // can look up.
    auto key = keys_->Signer(alg);
    EXPECT_TRUE(key.has_value());
    return *jose::SignJWT(key->Key, key->Kid, claims);
  }

  boost::json::object Claims() {
    // Expiry and issue time lie one second and zero seconds after the start of 1970, so tokens
    // built from these claims have long expired.
    return {{"iss", kIssuer}, {"sub", "user-1"}, {"aud", "rp"}, {"sid", "session-1"}, {"exp", 1}, {"iat", 0}};
  }

  testing::TestDatabase db_;
  std::shared_ptr<KeyRing> keys_;
  IDTokens tokens_;
};

TEST_F(IDTokenHintTest, TokensOfThisServiceAreReadEvenWhenExpired) {
  for (auto alg : {jose::Algorithm::RS256, jose::Algorithm::EdDSA}) {
    auto hint = tokens_.ReadHint(Signed(Claims(), alg));
    ASSERT_TRUE(hint.has_value()) << ErrorText(hint.error());
    EXPECT_EQ(hint->Subject, "user-1");
    EXPECT_EQ(hint->Audience, std::vector<std::string>{"rp"});
    EXPECT_EQ(hint->SessionID, "session-1");
  }
  boost::json::object several = Claims();
  several["aud"] = boost::json::array{"rp", "api"};
  // The session id is optional: without it the hint is still accepted and SessionID is empty,
  // whereas a missing sub or aud is refused.
  several.erase("sid");
  auto hint = tokens_.ReadHint(Signed(several));
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(hint->Audience, (std::vector<std::string>{"rp", "api"}));
  EXPECT_EQ(hint->SessionID, "");
}

TEST_F(IDTokenHintTest, AnythingElseIsRefused) {
  boost::json::object other_issuer = Claims();
  other_issuer["iss"] = "https://elsewhere.test";
  boost::json::object no_sub = Claims();
  no_sub.erase("sub");
  boost::json::object no_aud = Claims();
  no_aud.erase("aud");
  std::string tampered = Signed(Claims());
  // Flips the lowest bit of the signature's third character, for example 'B' (0x42) to 'C' (0x43).
  // Header and claims stay as they were, so the refusal rests on the signature alone.
  tampered[tampered.rfind('.') + 3] ^= 1;
  auto stranger = jose::Key::Generate(jose::Algorithm::RS256);
  ASSERT_TRUE(stranger.has_value());
  // The kid names a real key of this ring, so the lookup succeeds and it is the signature check
  // that has to fail.
  const std::string foreign = *jose::SignJWT(*stranger, keys_->Signer(jose::Algorithm::RS256)->Kid, Claims());
  const std::string revoked_kid = keys_->Signer(jose::Algorithm::ES256)->Kid;
  // Must be signed before the revocation below, after which Signer no longer hands out this key.
  // Using ES256 leaves the RS256 key in place for the cases that are signed later, while the table
  // is built.
  const std::string revoked = Signed(Claims(), jose::Algorithm::ES256);
  // Revoke returns an error, so false means success.
  ASSERT_FALSE(keys_->Revoke("operator", revoked_kid));
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"another issuer", Signed(other_issuer)},
      {"no subject", Signed(no_sub)},
      {"no audience", Signed(no_aud)},
      {"a changed signature", tampered},
      {"a key of someone else under our kid", foreign},
      {"a revoked key", revoked},
      {"no JWS", "not-a-token"},
      {"an empty text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hint = tokens_.ReadHint(c.token);
    ASSERT_FALSE(hint.has_value());
    // Each refusal gives the same error, compared with == and so not wrapped; the caller does not
    // learn which check failed.
    EXPECT_EQ(hint.error(), ErrInvalidIDToken) << ErrorText(hint.error());
  }
}

}  // namespace
}  // namespace latchkey::services
