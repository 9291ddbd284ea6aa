// Second factors at the service level on real stores: the authenticator
// app's enrolment and codes, recovery codes, and both passkey ceremonies
// with vectors assembled in the test (an OpenSSL key, hand-made
// authenticator data and client data), each wrong field refused with
// nothing stored.
#include "services/second_factors.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "models/api_error.h"
#include "repositories/second_factor_repository.h"
#include "repositories/user_repository.h"
#include "services/totp.h"
#include "support/authenticator.h"
#include "support/stores.h"
#include "support/users.h"
#include "util/base64url.h"
#include "util/secret_box.h"

namespace latchkey {
namespace {

using services::PasskeyUse;
using testing::Ceremony;
using testing::SoftAuthenticator;

// The fixture builds the service's SecretBox from this key, and EnrolSecret opens stored rows with
// it, so both must use the same constant.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Valid ceremonies copy their origin and RP ID from here, and a test then spoils one of the two.
const services::webauthn::RelyingParty kRP{"id.example.test", "https://id.example.test"};

// The slug of an API error (messages vary, the slug is what the client reads).
template <typename T>
std::string Slug(const Result<T>& r) {
  // Success gets a marker of its own, so comparing with an expected slug fails readably instead of
  // touching an error that is not there.
  if (r) return "<ok>";
  const models::APIError* e = models::AsAPIErrorRecord(r.error());
  return e ? e->Slug() : ErrorText(r.error());
}

// The database and Redis are members, so a test starts with one user and no factors. They are
// declared before the repositories because members are built in declaration order and the
// repositories take the pool.
class SecondFactorsTest : public ::testing::Test {
 protected:
  SecondFactorsTest()
      : repo_(std::make_shared<repositories::SecondFactorRepository>(database_.Pool())),
        users_(repositories::NewUserRepository(database_.Pool())) {
    // The lambda reads now_ at each call, so a test that moves now_ moves the service's clock too.
    // now_ is declared last but is already set here, since members are initialised before the
    // constructor body runs.
    services::SecondFactorOptions o{*SecretBox::FromBase64(kKey), kRP, "id.example.test", [this] { return now_; }};
    factors_ = std::make_unique<services::SecondFactors>(repo_, redis_.Client(), o);
    user_ = testing::CreateTestUser(*users_, "ada@example.test", "correct horse");
  }

  // The secret of the waiting enrolment, decoded from its address.
  std::string EnrolSecret() {
    auto e = factors_->StartTOTP(user_);
    EXPECT_TRUE(e.has_value());
    if (!e) return "";
    const auto row = repo_->GetTOTP(user_.ID);
    EXPECT_TRUE(row.has_value());
    // Opening the stored row takes the same key and the user's ID. The result is the raw secret
    // that TOTPCode needs, while e->Secret is its Base32 form, so the two are compared after
    // encoding.
    auto secret = SecretBox::FromBase64(kKey)->Open(row->SealedSecret, ToString(user_.ID));
    EXPECT_TRUE(secret.has_value());
    EXPECT_EQ(services::Base32Encode(*secret), e->Secret);
    EXPECT_NE(e->URI.find("secret=" + e->Secret), std::string::npos);
    return *secret;
  }
  // The skew counts whole steps from the step of now_, so 1 gives the code of the next step
  // without moving the clock.
  std::string CodeNow(const std::string& secret, int skew = 0) {
    return services::TOTPCode(secret, services::TOTPStep(now_) + skew);
  }
  // The count has no user filter, so a row stored for the wrong account would show as well.
  int PasskeyRows() { return std::stoi(database_.Scalar("SELECT count(*) FROM passkeys")); }
  Ceremony RegistrationCeremony() {
    // Only the challenge comes from the service's options. With origin and RP ID from kRP the
    // ceremony is a valid one, which a test can then spoil in a single place.
    auto options = factors_->PasskeyRegistrationOptions(user_);
    EXPECT_TRUE(options.has_value());
    return {std::string(options->at("challenge").as_string()), kRP.Origin, kRP.ID};
  }
  Ceremony SignInCeremony(PasskeyUse use, const std::optional<UUID>& user) {
    // The challenge is issued for this use, the name "signin-1" and this user, and verification
    // has to present the same three. Passwordless callers pass no user.
    auto options = factors_->PasskeySignInOptions(use, "signin-1", user);
    EXPECT_TRUE(options.has_value());
    return {std::string(options->at("challenge").as_string()), kRP.Origin, kRP.ID};
  }

  testing::TestDatabase database_;
  testing::TestRedis redis_;
  std::shared_ptr<repositories::SecondFactorRepository> repo_;
  std::shared_ptr<repositories::UserRepository> users_;
  std::unique_ptr<services::SecondFactors> factors_;
  models::User user_;
  // This is 15 seconds into a 30-second step: 1800000015 / 30 = 60000000.5. Small clock
  // differences therefore cannot tip a code into a neighbouring step.
  Time now_ = Time(std::chrono::seconds(1800000015));
};

TEST_F(SecondFactorsTest, AuthenticatorAppEnrolmentAndCodes) {
  const std::string secret = EnrolSecret();
  // Until it is confirmed, the app is no factor and its codes count nothing.
  EXPECT_FALSE(factors_->Summary(user_.ID)->Any());
  EXPECT_FALSE(*factors_->CheckTOTP(user_.ID, CodeNow(secret)));
  // Two steps ahead is outside the accepted window. The refusal leaves the enrolment waiting, as
  // the confirmation below still succeeds.
  EXPECT_EQ(Slug(factors_->ConfirmTOTP(user_.ID, CodeNow(secret, 2))), "bad_request");

  auto codes = factors_->ConfirmTOTP(user_.ID, CodeNow(secret));
  ASSERT_TRUE(codes.has_value());
  ASSERT_EQ(codes->size(), 10u);
  // A set drops duplicates, so a size of ten shows that no two codes are equal.
  EXPECT_EQ(std::set<std::string>(codes->begin(), codes->end()).size(), 10u);
  // Fourteen characters are the 12 letters plus two hyphens, as in aaaa-bbbb-cccc.
  for (const auto& c : *codes) EXPECT_EQ(c.size(), 14u) << c;  // 12 base32 letters: 60 bits
  auto summary = factors_->Summary(user_.ID);
  EXPECT_TRUE(summary->TOTP);
  EXPECT_EQ(summary->RecoveryCodesLeft, 10);
  // The codes are handed out with hyphens, so a hyphen in this column would mean that a code was
  // stored as the user sees it.
  EXPECT_EQ(database_.Scalar("SELECT count(*) FROM recovery_codes WHERE code_hash LIKE '%-%'"), "0");

  // The confirming code's step is spent; the next step's code counts once.
  EXPECT_FALSE(*factors_->CheckTOTP(user_.ID, CodeNow(secret)));
  // With S as the step of now_, S was spent by the confirmation. S+1 is inside the window and
  // later than S, so it passes once, and repeating it fails.
  EXPECT_TRUE(*factors_->CheckTOTP(user_.ID, CodeNow(secret, 1)));
  EXPECT_FALSE(*factors_->CheckTOTP(user_.ID, CodeNow(secret, 1)));
  // Sixty seconds are two steps, so the current step becomes S+2, which is past the last one
  // spent, S+1.
  now_ += std::chrono::seconds(60);
  EXPECT_TRUE(*factors_->CheckTOTP(user_.ID, CodeNow(secret)));
  EXPECT_FALSE(*factors_->CheckTOTP(user_.ID, "000000x"));

  // A second enrolment waits for the first to go.
  EXPECT_EQ(Slug(factors_->StartTOTP(user_)), "already_exists");
  // A null error means success here, hence EXPECT_FALSE; the second removal finds nothing and says
  // so.
  EXPECT_FALSE(factors_->RemoveTOTP(user_.ID));
  EXPECT_EQ(factors_->RemoveTOTP(user_.ID), models::ErrNotFound);
  // This is the code of S+3, which was not used before, so the refusal comes from the removal and
  // not from a spent step.
  EXPECT_FALSE(*factors_->CheckTOTP(user_.ID, CodeNow(secret, 1)));
}

TEST_F(SecondFactorsTest, RecoveryCodesAreSingleUseAndRegenerationVoidsTheOldSet) {
  // Without a confirmed factor there is nothing for recovery codes to back up, and the request is
  // refused.
  EXPECT_EQ(Slug(factors_->RegenerateRecoveryCodes(user_.ID)), "bad_request");
  const std::string secret = EnrolSecret();
  auto first = *factors_->ConfirmTOTP(user_.ID, CodeNow(secret));
  ASSERT_EQ(first.size(), 10u);

  std::string typed = first[0];
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Case and surrounding spaces do not matter. The outer value is the Result; inside it is the
  // number of codes left, or nullopt when the code does not count.
  EXPECT_EQ(*factors_->UseRecoveryCode(user_.ID, " " + typed + " "), 9);
  // The code was spent in its upper-case spelling, and the original spelling is refused as the
  // same code.
  EXPECT_EQ(*factors_->UseRecoveryCode(user_.ID, first[0]), std::nullopt);
  EXPECT_EQ(*factors_->UseRecoveryCode(user_.ID, "aaaa-bbbb-cccc"), std::nullopt);
  EXPECT_EQ(*factors_->UseRecoveryCode(user_.ID, ""), std::nullopt);
  // Another account's code is no code of this one.
  models::User other = testing::CreateTestUser(*users_, "grace@example.test");
  // first[1] is still unspent, so only the account differs. The same code serves again below,
  // where its refusal must come from the regeneration.
  EXPECT_EQ(*factors_->UseRecoveryCode(other.ID, first[1]), std::nullopt);

  auto second = factors_->RegenerateRecoveryCodes(user_.ID);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*factors_->UseRecoveryCode(user_.ID, first[1]), std::nullopt);
  // Nine left means the new ten replaced the old set. Had the nine unspent old codes stayed, 18
  // would be left.
  EXPECT_EQ(*factors_->UseRecoveryCode(user_.ID, (*second)[9]), 9);
}

TEST_F(SecondFactorsTest, PasskeyRegistrationWithEachAlgorithm) {
  // All three keys go to the same account, so the order matters: ES256 comes first and is the one
  // expected to bring recovery codes.
  for (int alg : {services::webauthn::kES256, services::webauthn::kEdDSA, services::webauthn::kRS256}) {
    SCOPED_TRACE(alg);
    SoftAuthenticator authenticator(alg);
    auto registered = factors_->RegisterPasskey(user_.ID, "key " + std::to_string(alg),
                                                authenticator.Register(RegistrationCeremony()));
    ASSERT_TRUE(registered.has_value()) << ErrorText(registered.error());
    EXPECT_EQ(registered->Passkey.CredentialID, Base64URLEncode(authenticator.CredentialID()));
    // The first factor brings the recovery codes; later ones do not.
    EXPECT_EQ(registered->RecoveryCodes.size(), alg == services::webauthn::kES256 ? 10u : 0u);

    // No user is passed in; the account is found from the passkey and comes back as UserID.
    auto signIn = factors_->VerifyPasskeySignIn(PasskeyUse::kPasswordless, "signin-1", std::nullopt,
                                                authenticator.Assert(SignInCeremony(PasskeyUse::kPasswordless, {})));
    ASSERT_TRUE(signIn.has_value()) << ErrorText(signIn.error());
    EXPECT_EQ(signIn->UserID, user_.ID);
    // Compare the second-factor sign-in with only the presence flag in
    // BadSignInsAreRefusedAndChangeNothing, which reports "hwk" alone.
    EXPECT_EQ(signIn->Amr, (std::vector<std::string>{"hwk", "user"}));
  }
  EXPECT_EQ(factors_->ListPasskeys(user_.ID)->size(), 3u);
  // The options leave out what the account holds already.
  auto options = factors_->PasskeyRegistrationOptions(user_);
  EXPECT_EQ(options->at("excludeCredentials").as_array().size(), 3u);
  EXPECT_EQ(options->at("rp").at("id").as_string(), kRP.ID);
}

TEST_F(SecondFactorsTest, BadRegistrationsAreRefusedAndStoreNothing) {
  struct Case {
    const char* name;
    // The hook gets both objects because most faults lie in the ceremony, while the claimed
    // algorithm belongs to the authenticator.
    std::function<void(Ceremony&, SoftAuthenticator&)> spoil;
  };
  // Each entry changes one thing in an otherwise valid registration, so the refusal can be put
  // down to that thing. In the presence case the flags are replaced by the verification bit alone.
  // The two algorithm cases change what is claimed while the key stays ES256.
  const Case cases[] = {
      {"wrong origin", [](Ceremony& c, SoftAuthenticator&) { c.origin = "https://evil.example.test"; }},
      {"wrong rp id hash", [](Ceremony& c, SoftAuthenticator&) { c.rp_id = "evil.example.test"; }},
      {"wrong challenge", [](Ceremony& c, SoftAuthenticator&) { c.challenge = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }},
      {"ceremony of sign-in", [](Ceremony& c, SoftAuthenticator&) { c.type = "webauthn.get"; }},
      {"cross-origin frame", [](Ceremony& c, SoftAuthenticator&) { c.cross_origin = true; }},
      {"no user presence", [](Ceremony& c, SoftAuthenticator&) { c.flags = services::webauthn::kFlagUserVerified; }},
      {"unsupported algorithm", [](Ceremony&, SoftAuthenticator& a) { a.claimed_alg = -35; }},
      {"algorithm of another key type", [](Ceremony&, SoftAuthenticator& a) { a.claimed_alg = -8; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new authenticator for each case keeps a changed claimed_alg from leaking into the next
    // one.
    SoftAuthenticator authenticator(services::webauthn::kES256);
    // Each case needs its own challenge, or later cases would be refused for a spent challenge and
    // prove nothing about their own fault.
    Ceremony ceremony = RegistrationCeremony();
    c.spoil(ceremony, authenticator);
    auto registered = factors_->RegisterPasskey(user_.ID, "key", authenticator.Register(ceremony));
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(Slug(registered), "bad_request");
    EXPECT_EQ(PasskeyRows(), 0);
  }
  // A challenge counts once, and only for the account it was made for.
  SoftAuthenticator authenticator(services::webauthn::kES256);
  Ceremony ceremony = RegistrationCeremony();
  models::User other = testing::CreateTestUser(*users_, "grace@example.test");
  // The wrong account's attempt uses the challenge up, so the rightful owner is refused on the
  // next line with the same ceremony.
  EXPECT_EQ(Slug(factors_->RegisterPasskey(other.ID, "key", authenticator.Register(ceremony))), "bad_request");
  EXPECT_EQ(Slug(factors_->RegisterPasskey(user_.ID, "key", authenticator.Register(ceremony))), "bad_request");
  EXPECT_EQ(PasskeyRows(), 0);
  // Attestation other than none is kept as what it says, not checked.
  ceremony = RegistrationCeremony();
  ceremony.fmt = "packed";
  auto registered = factors_->RegisterPasskey(user_.ID, "key", authenticator.Register(ceremony));
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->Passkey.AttestationFormat, "packed");
  // The challenge is fresh, and the slug is already_exists rather than bad_request, so it is the
  // credential itself that is refused.
  EXPECT_EQ(Slug(factors_->RegisterPasskey(user_.ID, "again", authenticator.Register(RegistrationCeremony()))),
            "already_exists");
}

TEST_F(SecondFactorsTest, BadSignInsAreRefusedAndChangeNothing) {
  SoftAuthenticator authenticator(services::webauthn::kES256);
  ASSERT_TRUE(factors_->RegisterPasskey(user_.ID, "key", authenticator.Register(RegistrationCeremony())));
  // No filter is needed while the table holds a single passkey; the counter comes back as text.
  auto storedCount = [&] { return database_.Scalar("SELECT sign_count FROM passkeys"); };
  struct Case {
    const char* name;
    PasskeyUse use;
    std::function<void(Ceremony&)> spoil;
    // Defaults to false so that the cases with an intact signature can leave it out.
    bool tamper = false;
  };
  const Case cases[] = {
      {"wrong origin", PasskeyUse::kSecondFactor, [](Ceremony& c) { c.origin = "http://id.example.test"; }},
      {"wrong rp id hash", PasskeyUse::kSecondFactor, [](Ceremony& c) { c.rp_id = "example.test"; }},
      {"wrong challenge", PasskeyUse::kSecondFactor, [](Ceremony& c) { c.challenge += "A"; }},
      {"ceremony of registration", PasskeyUse::kSecondFactor, [](Ceremony& c) { c.type = "webauthn.create"; }},
      {"no user presence", PasskeyUse::kSecondFactor,
       [](Ceremony& c) { c.flags = services::webauthn::kFlagUserVerified; }},
      {"no user verification without a password", PasskeyUse::kPasswordless,
       [](Ceremony& c) { c.flags = services::webauthn::kFlagUserPresent; }},
      {"another account's handle", PasskeyUse::kPasswordless,
       [](Ceremony& c) { c.user_handle = std::string(16, 'x'); }},
      {"tampered signature", PasskeyUse::kSecondFactor, [](Ceremony&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After a password the account is known and is passed along; without one it stays empty for
    // both the options and the verification.
    std::optional<UUID> user;
    if (c.use == PasskeyUse::kSecondFactor) user = user_.ID;
    Ceremony ceremony = SignInCeremony(c.use, user);
    c.spoil(ceremony);
    auto signIn = factors_->VerifyPasskeySignIn(c.use, "signin-1", user, authenticator.Assert(ceremony, c.tamper));
    ASSERT_FALSE(signIn.has_value());
    EXPECT_EQ(Slug(signIn), "bad_request");
    EXPECT_EQ(storedCount(), "0");
  }
  // A challenge belongs to its sign-in and its use.
  Ceremony ceremony = SignInCeremony(PasskeyUse::kSecondFactor, user_.ID);
  EXPECT_FALSE(factors_->VerifyPasskeySignIn(PasskeyUse::kPasswordless, "signin-1", std::nullopt,
                                             authenticator.Assert(ceremony)));
  // A new challenge is taken so that this refusal is due to the other sign-in name, not to the
  // attempt before it.
  ceremony = SignInCeremony(PasskeyUse::kSecondFactor, user_.ID);
  EXPECT_FALSE(
      factors_->VerifyPasskeySignIn(PasskeyUse::kSecondFactor, "signin-2", user_.ID, authenticator.Assert(ceremony)));
  EXPECT_EQ(storedCount(), "0");

  // A second factor without user verification is enough; a clone whose
  // counter lags is refused once the original has signed.
  SoftAuthenticator clone = authenticator.Clone();
  ceremony = SignInCeremony(PasskeyUse::kSecondFactor, user_.ID);
  ceremony.flags = services::webauthn::kFlagUserPresent;
  // Assert counts up before signing, so 41 here is signed and stored as 42.
  authenticator.counter = 41;
  auto signIn =
      factors_->VerifyPasskeySignIn(PasskeyUse::kSecondFactor, "signin-1", user_.ID, authenticator.Assert(ceremony));
  ASSERT_TRUE(signIn.has_value()) << ErrorText(signIn.error());
  EXPECT_EQ(signIn->Amr, std::vector<std::string>{"hwk"});
  EXPECT_EQ(storedCount(), "42");
  // The clone signs with a counter far below the stored 42 and is refused. The stored value stays
  // at 42, so the refused attempt does not lower the bar.
  clone.counter = 10;
  auto cloned = factors_->VerifyPasskeySignIn(PasskeyUse::kSecondFactor, "signin-1", user_.ID,
                                              clone.Assert(SignInCeremony(PasskeyUse::kSecondFactor, user_.ID)));
  ASSERT_FALSE(cloned.has_value());
  EXPECT_EQ(storedCount(), "42");
  // The account's own passkey is required after its password.
  models::User other = testing::CreateTestUser(*users_, "grace@example.test");
  // The challenge is issued for this same user, sign-in and use, which leaves the passkey's owner
  // as the mismatch.
  EXPECT_FALSE(
      factors_->VerifyPasskeySignIn(PasskeyUse::kSecondFactor, "signin-1", other.ID,
                                    authenticator.Assert(SignInCeremony(PasskeyUse::kSecondFactor, other.ID))));
}

TEST_F(SecondFactorsTest, RemovingEverything) {
  const std::string secret = EnrolSecret();
  ASSERT_TRUE(factors_->ConfirmTOTP(user_.ID, CodeNow(secret)));
  SoftAuthenticator authenticator(services::webauthn::kEdDSA);
  auto passkey = factors_->RegisterPasskey(user_.ID, "key", authenticator.Register(RegistrationCeremony()));
  ASSERT_TRUE(passkey.has_value());
  // An unknown ID is reported as not found, and the passkey registered above stays for the reset
  // to remove.
  EXPECT_EQ(factors_->RemovePasskey(user_.ID, NewUUID()), models::ErrNotFound);
  auto reset = factors_->ResetAll("operator", user_);
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(reset->Removed);
  EXPECT_FALSE(reset->Mailed);  // this service sends no mail
  // Resetting an account with nothing left is no error; it succeeds with Removed false.
  EXPECT_FALSE(factors_->ResetAll("operator", user_)->Removed);
  auto summary = factors_->Summary(user_.ID);
  EXPECT_FALSE(summary->Any());
  // The recovery codes came with the confirmation above and must go with the factors.
  EXPECT_EQ(summary->RecoveryCodesLeft, 0);
}

}  // namespace
}  // namespace latchkey
