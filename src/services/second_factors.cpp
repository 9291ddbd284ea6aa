/*
 * Enrols, checks and removes a user's second factors: authenticator app codes, passkeys and
 * recovery codes. Enrolment takes two steps: StartTOTP stores a sealed secret that ConfirmTOTP
 * puts into use with a first code, and PasskeyRegistrationOptions leaves a challenge in Redis that
 * RegisterPasskey spends. Passkey sign-in runs the same way from PasskeySignInOptions to
 * VerifyPasskeySignIn, which must be given the same use, binding and user. The factors are kept by
 * the repository, and challenges live in Redis for a short time. A user's first factor also brings
 * the recovery codes, which are stored only as digests.
 */
#include "services/second_factors.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>

#include "models/api_error.h"
#include "repositories/errors.h"
#include "services/audit.h"
#include "services/helpers.h"
#include "services/mail_templates.h"
#include "services/qr_code.h"
#include "services/totp.h"
#include "util/base64url.h"
#include "util/log.h"

namespace latchkey::services {
namespace {

// What a challenge was made for.
constexpr std::string_view kRegister = "register";
// The word is stored with the challenge and compared when it is spent, so a challenge issued for a
// second factor cannot serve a passwordless sign-in, which demands more of the authenticator.
std::string_view purposeOf(PasskeyUse use) {
  return use == PasskeyUse::kPasswordless ? "passwordless" : "second_factor";
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success with 1 alone; on any other result the buffer must not be used, as
  // it may still hold zeros.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(NewError("random bytes: the generator failed"));
  }
  return out;
}

// A recovery code as typed: lower case, without blanks and dashes.
std::string normaliseRecoveryCode(std::string_view code) {
  // Must yield the form that newRecoveryCodes hashes: "ABCD-efgh 2345" becomes "abcdefgh2345". The
  // casts to unsigned char are needed because isspace and tolower are undefined for negative
  // values.
  std::string out;
  for (char ch : code) {
    if (ch == '-' || std::isspace(static_cast<unsigned char>(ch))) continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  return out;
}

Error badRequest(std::string message) { return models::WithMessage(models::ErrBadRequest, std::move(message)); }

// What the user's binding of a challenge is: the user alone, or the user
// and the caller's binding.
std::string bindingFor(const std::string& binding, const std::optional<UUID>& user) {
  // The separator is there without a user too, so binding "s1" gives "s1|". Both steps of a
  // sign-in build the text here, and it is compared whole.
  return binding + "|" + (user ? ToString(*user) : std::string());
}

boost::json::object relyingParty(const webauthn::RelyingParty& rp) { return {{"id", rp.ID}, {"name", rp.ID}}; }

}  // namespace

// Hashing gives a key of fixed length whatever text a client sends as its challenge, and keeps the
// challenge itself out of the key names.
std::string PasskeyChallengeKey(const std::string& challenge) { return "webauthn_challenge:" + sha256Hex(challenge); }

// The box and the mail in options may each be missing. Without the box no authenticator app can be
// enrolled or checked; without mail ResetAll sends no notice. Passkeys and recovery codes need
// neither.
SecondFactors::SecondFactors(std::shared_ptr<repositories::SecondFactorRepo> repo,
                             std::shared_ptr<db::RedisClient> redis, SecondFactorOptions options)
    : repo_(std::move(repo)), redis_(std::move(redis)), options_(std::move(options)) {}

Result<repositories::FactorSummary> SecondFactors::Summary(const UUID& user) {
  auto summary = repo_->GetFactorSummary(user);
  if (!summary) return Fail(models::Internal(summary.error()));
  return *summary;
}

Result<SecondFactors::TOTPEnrolment> SecondFactors::StartTOTP(const models::User& user) {
  if (!options_.box) return Fail(badRequest("Authenticator apps need KEY_ENCRYPTION_KEY, which this service lacks"));
  auto secret = randomBytes(kTOTPSecretBytes);
  if (!secret) return Fail(models::Internal(secret.error()));
  // The user's id is sealed in with the secret, and ConfirmTOTP and CheckTOTP pass the same text
  // to Open. The three have to change together, or stored secrets no longer open.
  auto sealed = options_.box->Seal(*secret, ToString(user.ID));
  if (!sealed) return Fail(models::Internal(sealed.error()));
  auto started = repo_->StartTOTP(user.ID, *sealed, options_.clock());
  if (!started) return Fail(models::Internal(started.error()));
  // False means that an enrolled app stands in the way; the new secret is then dropped without
  // being shown.
  if (!*started) {
    return Fail(models::WithMessage(models::ErrAlreadyExists, "An authenticator app is enrolled; remove it first"));
  }
  TOTPEnrolment e;
  // The secret, the URI and the QR code all carry the plain secret, while the repository was given
  // only the sealed one. None of the three belongs in a log.
  e.Secret = Base32Encode(*secret);
  e.URI = OTPAuthURI(options_.issuer, user.Email, *secret);
  auto qr = QRCodeSVGDataURI(e.URI);
  if (!qr) return Fail(models::Internal(qr.error()));
  e.QRCode = std::move(*qr);
  return e;
}

Result<std::vector<std::string>> SecondFactors::ConfirmTOTP(const UUID& user, const std::string& code) {
  if (!options_.box) return Fail(badRequest("Authenticator apps need KEY_ENCRYPTION_KEY, which this service lacks"));
  auto row = repo_->GetTOTP(user);
  if (!row && Is(row.error(), repositories::ErrNotFound)) return Fail(models::ErrNotFound);
  if (!row) return Fail(models::Internal(row.error()));
  // An app already confirmed is answered like a missing enrolment, so its stored secret is not
  // opened here.
  if (row->ConfirmedAt) return Fail(models::WithMessage(models::ErrNotFound, "No enrolment waits for its code"));
  auto secret = options_.box->Open(row->SealedSecret, ToString(user));
  if (!secret) return Fail(models::Internal(secret.error()));
  // The last argument is the last step already used, as in CheckTOTP; this enrolment has accepted
  // no code yet, so it is 0.
  std::optional<std::int64_t> step = MatchTOTP(*secret, code, options_.clock(), 0);
  if (!step) return Fail(badRequest("The code is not the app's current code"));
  // Has to be read before the confirmation: afterwards the summary would count this very app, and
  // codesForFirstFactor would hand out no recovery codes.
  auto before = Summary(user);
  if (!before) return Fail(before.error());
  auto confirmed = repo_->ConfirmTOTP(user, *step, options_.clock());
  if (!confirmed) return Fail(models::Internal(confirmed.error()));
  // The row was read earlier and may have changed since, for example through a second request with
  // the same code. The repository's answer decides, and only the request that it accepts goes on
  // to the codes.
  if (!*confirmed) return Fail(models::WithMessage(models::ErrNotFound, "No enrolment waits for its code"));
  return codesForFirstFactor(user, *before);
}

Error SecondFactors::RemoveTOTP(const UUID& user) {
  // The secret is not opened, so an app can be removed even where the box is missing.
  auto removed = repo_->DeleteTOTP(user);
  if (!removed) return models::Internal(removed.error());
  return *removed ? Ok() : Error(models::ErrNotFound);
}

// False means that the code does not count, whether wrong, already used or without a confirmed
// app. An error means that the question could not be decided, and callers must keep the two apart.
Result<bool> SecondFactors::CheckTOTP(const UUID& user, const std::string& code) {
  if (!options_.box) return false;
  auto row = repo_->GetTOTP(user);
  if (!row && Is(row.error(), repositories::ErrNotFound)) return false;
  if (!row) return Fail(models::Internal(row.error()));
  // An enrolment that was started but not confirmed must not count: the user may never have stored
  // its secret in an app.
  if (!row->ConfirmedAt) return false;
  auto secret = options_.box->Open(row->SealedSecret, ToString(user));
  if (!secret) return Fail(models::Internal(secret.error()));
  // The last step used goes in so that a code from that step or earlier is not taken again.
  std::optional<std::int64_t> step = MatchTOTP(*secret, code, options_.clock(), row->LastStep);
  if (!step) return false;
  // Of two requests with the same code only the one that moves the step on
  // succeeds.
  auto spent = repo_->UseTOTPStep(user, *step);
  if (!spent) return Fail(models::Internal(spent.error()));
  return *spent;
}

Result<std::vector<std::string>> SecondFactors::newRecoveryCodes(const UUID& user) {
  std::vector<std::string> codes;
  std::vector<std::string> hashes;
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    // 8 random bytes give 12 base32 letters of 5 bits each: 60 bits a code.
    auto bytes = randomBytes(8);
    if (!bytes) return Fail(models::Internal(bytes.error()));
    // 64 bits encode to 13 letters, the last of which carries only 4 random bits; it is cut off so
    // that each remaining letter is fully random.
    std::string letters = Base32Encode(*bytes).substr(0, 12);
    std::transform(letters.begin(), letters.end(), letters.begin(),
                   [](char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); });
    // The digest is taken before the dashes go in, over the form that normaliseRecoveryCode
    // restores: "abcdefgh2345" is hashed, "abcd-efgh-2345" is shown.
    hashes.push_back(sha256Hex(letters));
    codes.push_back(letters.substr(0, 4) + "-" + letters.substr(4, 4) + "-" + letters.substr(8, 4));
  }
  // Stored before the codes are returned, so the user is not shown codes that could not be saved.
  if (Error err = repo_->ReplaceRecoveryCodes(user, hashes, options_.clock())) return Fail(models::Internal(err));
  return codes;
}

Result<std::vector<std::string>> SecondFactors::codesForFirstFactor(const UUID& user,
                                                                    const repositories::FactorSummary& before) {
  // before is the state ahead of the new factor. A user who already had one gets an empty list,
  // meaning nothing new to show, and the existing codes stay.
  if (before.Any()) return std::vector<std::string>{};
  return newRecoveryCodes(user);
}

Result<std::vector<std::string>> SecondFactors::RegenerateRecoveryCodes(const UUID& user) {
  ASSIGN_OR_RETURN(repositories::FactorSummary summary, Summary(user));
  if (!summary.Any()) return Fail(badRequest("Recovery codes come with a second factor; enrol one first"));
  return newRecoveryCodes(user);
}

// An empty result means that the code was refused; a number means that it was accepted, with that
// many left. Zero is a success too, so callers must test for presence and not for the value.
Result<std::optional<int>> SecondFactors::UseRecoveryCode(const UUID& user, const std::string& code) {
  const std::string normalised = normaliseRecoveryCode(code);
  // Input made of blanks and dashes alone is refused without asking the repository.
  if (normalised.empty()) return std::optional<int>{};
  auto used = repo_->UseRecoveryCode(user, sha256Hex(normalised), options_.clock());
  if (!used) return Fail(models::Internal(used.error()));
  if (!*used) return std::optional<int>{};
  ASSIGN_OR_RETURN(repositories::FactorSummary summary, Summary(user));
  return std::optional<int>{summary.RecoveryCodesLeft};
}

Result<std::string> SecondFactors::newChallenge(const std::string& purpose, const std::string& binding) {
  auto challenge = newOpaqueToken(32);
  if (!challenge) return Fail(models::Internal(challenge.error()));
  // The purposes contain no line break, so the first one in the value ends the purpose whatever
  // the binding holds. The entry expires after the same time that the options give the browser as
  // timeout.
  if (Error err = redis_->Set(PasskeyChallengeKey(*challenge), purpose + "\n" + binding,
                              std::chrono::duration_cast<std::chrono::milliseconds>(kPasskeyChallengeTTL))) {
    return Fail(models::Internal(err));
  }
  return std::move(*challenge);
}

Result<std::string> SecondFactors::spendChallenge(const std::string& challenge, const std::string& purpose) {
  // GETDEL: of two ceremonies with one challenge, only the first finds it.
  auto reply = redis_->Do({"GETDEL", PasskeyChallengeKey(challenge)});
  if (!reply) return Fail(models::Internal(reply.error()));
  if (reply->type != db::RedisReply::Type::kString) {
    return Fail(badRequest("The passkey challenge is unknown, spent or expired"));
  }
  const std::string& value = reply->str;
  const std::size_t nl = value.find('\n');
  // For a registration the value is "register", a line break and the user's id, and the id is what
  // is returned. A challenge with the wrong purpose has been deleted by now as well, so the
  // ceremony must start over with new options.
  if (nl == std::string::npos || value.substr(0, nl) != purpose) {
    return Fail(badRequest("The passkey challenge was made for something else"));
  }
  return value.substr(nl + 1);
}

Result<PasskeyOptions> SecondFactors::PasskeyRegistrationOptions(const models::User& user) {
  auto existing = repo_->ListPasskeys(user.ID);
  if (!existing) return Fail(models::Internal(existing.error()));
  ASSIGN_OR_RETURN(std::string challenge, newChallenge(std::string(kRegister), ToString(user.ID)));
  boost::json::array exclude;
  // Names the passkeys the user already has, so that an authenticator holding one of them does not
  // create a second.
  for (const auto& p : *existing) exclude.push_back({{"type", "public-key"}, {"id", p.CredentialID}});
  // The handle is the 16 raw bytes of the user's id, not its text form; VerifyPasskeySignIn
  // compares a returned handle with the same bytes.
  std::string handle(reinterpret_cast<const char*>(user.ID.data), sizeof(user.ID.data));
  std::string display = user.FirstName;
  // The space goes in only between two names, so a first name alone has no blank after it. With
  // neither name the e-mail address is displayed.
  if (!user.FirstName.empty() && !user.SecondName.empty()) display += ' ';
  display += user.SecondName;
  PasskeyOptions o;
  o["challenge"] = challenge;
  o["rp"] = relyingParty(options_.rp);
  o["user"] = {
      {"id", Base64URLEncode(handle)}, {"name", user.Email}, {"displayName", display.empty() ? user.Email : display}};
  // WebAuthn reads this list in order of preference, so ES256 is asked for first.
  o["pubKeyCredParams"] = {{{"type", "public-key"}, {"alg", webauthn::kES256}},
                           {{"type", "public-key"}, {"alg", webauthn::kEdDSA}},
                           {{"type", "public-key"}, {"alg", webauthn::kRS256}}};
  o["timeout"] = std::chrono::duration_cast<std::chrono::milliseconds>(kPasskeyChallengeTTL).count();
  o["attestation"] = "none";
  // A resident key lets the passkey be found without a list of credentials, which passwordless
  // sign-in depends on. It is only preferred, so authenticators without room for one can still
  // serve as a second factor.
  o["authenticatorSelection"] = {{"residentKey", "preferred"}, {"userVerification", "preferred"}};
  o["excludeCredentials"] = std::move(exclude);
  return o;
}

Result<SecondFactors::RegisteredPasskey> SecondFactors::RegisterPasskey(const UUID& user, const std::string& name,
                                                                        const PasskeyAttestation& attestation) {
  auto challenge = webauthn::ClientDataChallenge(options_.rp, attestation.ClientDataJSON, "webauthn.create");
  if (!challenge) return Fail(badRequest(ErrorText(challenge.error())));
  // The challenge is spent before the attestation is verified, so each one allows a single
  // attempt, even a failed one.
  ASSIGN_OR_RETURN(std::string boundTo, spendChallenge(*challenge, std::string(kRegister)));
  // A challenge issued to one account must not add a passkey to another.
  if (boundTo != ToString(user)) return Fail(badRequest("The passkey challenge was made for another account"));
  auto credential =
      webauthn::VerifyRegistration(options_.rp, attestation.ClientDataJSON, attestation.AttestationObject);
  if (!credential) return Fail(badRequest(ErrorText(credential.error())));
  // Read before the passkey is stored, for the same reason as in ConfirmTOTP: the new passkey must
  // not count as an earlier factor.
  ASSIGN_OR_RETURN(repositories::FactorSummary before, Summary(user));
  repositories::PasskeyRow row;
  row.ID = NewUUID();
  row.UserID = user;
  // The same encoding is used for the lookup in VerifyPasskeySignIn and for the ids sent to the
  // browser; changing it here alone would make stored passkeys unfindable.
  row.CredentialID = Base64URLEncode(credential->CredentialID);
  row.PublicKey = credential->PublicJWK;
  row.Algorithm = credential->Algorithm;
  row.SignCount = credential->SignCount;
  row.Name = name;
  row.AttestationFormat = credential->AttestationFormat;
  row.BackupEligible = credential->BackupEligible;
  row.CreatedAt = options_.clock();
  if (Error err = repo_->CreatePasskey(row)) {
    if (repositories::IsAlreadyExists(err)) {
      return Fail(models::WithMessage(models::ErrAlreadyExists, "This passkey is registered already"));
    }
    return Fail(models::Internal(err));
  }
  ASSIGN_OR_RETURN(std::vector<std::string> codes, codesForFirstFactor(user, before));
  return RegisteredPasskey{std::move(row), std::move(codes)};
}

Result<std::vector<repositories::PasskeyRow>> SecondFactors::ListPasskeys(const UUID& user) {
  auto list = repo_->ListPasskeys(user);
  if (!list) return Fail(models::Internal(list.error()));
  return std::move(*list);
}

Error SecondFactors::RemovePasskey(const UUID& user, const UUID& id) {
  // The user goes along with the passkey's id, and whatever is not removed for this pair is
  // reported as not found.
  auto removed = repo_->DeletePasskey(user, id);
  if (!removed) return models::Internal(removed.error());
  return *removed ? Ok() : Error(models::ErrNotFound);
}

Result<PasskeyOptions> SecondFactors::PasskeySignInOptions(PasskeyUse use, const std::string& binding,
                                                           const std::optional<UUID>& user) {
  boost::json::array allow;
  // Only a second factor with a known user gets a list. For a passwordless sign-in it stays empty,
  // and the browser offers the passkeys it holds for this rpId.
  if (use == PasskeyUse::kSecondFactor && user) {
    auto existing = repo_->ListPasskeys(*user);
    if (!existing) return Fail(models::Internal(existing.error()));
    for (const auto& p : *existing) allow.push_back({{"type", "public-key"}, {"id", p.CredentialID}});
  }
  ASSIGN_OR_RETURN(std::string challenge, newChallenge(std::string(purposeOf(use)), bindingFor(binding, user)));
  PasskeyOptions o;
  o["challenge"] = challenge;
  o["rpId"] = options_.rp.ID;
  o["timeout"] = std::chrono::duration_cast<std::chrono::milliseconds>(kPasskeyChallengeTTL).count();
  o["userVerification"] = use == PasskeyUse::kPasswordless ? "required" : "preferred";
  o["allowCredentials"] = std::move(allow);
  return o;
}

Result<PasskeySignIn> SecondFactors::VerifyPasskeySignIn(PasskeyUse use, const std::string& binding,
                                                         const std::optional<UUID>& user,
                                                         const PasskeyAssertion& assertion) {
  auto challenge = webauthn::ClientDataChallenge(options_.rp, assertion.ClientDataJSON, "webauthn.get");
  if (!challenge) return Fail(badRequest(ErrorText(challenge.error())));
  ASSIGN_OR_RETURN(std::string boundTo, spendChallenge(*challenge, std::string(purposeOf(use))));
  // Ties the answer to the sign-in that asked for it: both the caller's binding and the user, or
  // the lack of one, must be those given to PasskeySignInOptions.
  if (boundTo != bindingFor(binding, user)) return Fail(badRequest("The passkey challenge belongs to another sign-in"));
  auto stored = repo_->GetPasskeyByCredentialID(Base64URLEncode(assertion.CredentialID));
  if (!stored && Is(stored.error(), repositories::ErrNotFound))
    return Fail(badRequest("The passkey is not registered"));
  if (!stored) return Fail(models::Internal(stored.error()));
  // Without a user, as when the passkey itself tells who signs in, this check falls away and the
  // stored row supplies the account.
  if (user && stored->UserID != *user) return Fail(badRequest("The passkey is another account's"));
  // An authenticator may leave the handle out, so only one that is present is compared.
  if (!assertion.UserHandle.empty() &&
      assertion.UserHandle != std::string(reinterpret_cast<const char*>(stored->UserID.data), 16)) {
    return Fail(badRequest("The passkey names another account"));
  }
  // The last argument demands user verification for a passwordless sign-in. The "required" in the
  // options is only a request to the browser; this is where it is enforced.
  auto checked =
      webauthn::VerifyAssertion(options_.rp, assertion.ClientDataJSON, assertion.AuthenticatorData, assertion.Signature,
                                stored->PublicKey, stored->Algorithm, use == PasskeyUse::kPasswordless);
  if (!checked) return Fail(badRequest(ErrorText(checked.error())));
  // Comes after the signature check, so a forged answer cannot move the stored counter.
  auto used = repo_->UsePasskey(stored->ID, checked->SignCount, options_.clock());
  if (!used) return Fail(models::Internal(used.error()));
  if (!*used) {
    // A counter that did not grow means two authenticators hold one key: a
    // cloned credential.
    boost::json::object line{{"event", "passkey_counter_regressed"},
                             {"user_id", ToString(stored->UserID)},
                             {"passkey_id", ToString(stored->ID)},
                             {"stored_count", stored->SignCount},
                             {"presented_count", checked->SignCount}};
    LogLine(boost::json::serialize(line));
    return Fail(badRequest("The passkey's signature counter went back; it may have been cloned"));
  }
  PasskeySignIn out;
  out.UserID = stored->UserID;
  // A passkey that can be backed up may exist on several devices and is reported as a software
  // key, "swk"; otherwise it is "hwk". Either the stored flag or the one just presented is enough.
  out.Amr.emplace_back(checked->BackupEligible || stored->BackupEligible ? "swk" : "hwk");
  if (checked->UserVerified) out.Amr.emplace_back("user");
  return out;
}

Result<SecondFactors::Reset> SecondFactors::ResetAll(std::string_view actor, const models::User& user) {
  // Prepared before anything is deleted: if the mail cannot be rendered or sealed, the reset ends
  // with all factors still in place.
  std::optional<repositories::OutboxMessage> notice;
  if (options_.mail) {
    auto mail = RenderMail("second_factor_reset", "", user.Email, {{"name", user.FirstName}, {"email", user.Email}});
    if (!mail) return Fail(models::Internal(mail.error()));
    auto sealed = options_.mail->Seal(kMailKind, EncodeMail(*mail));
    if (!sealed) return Fail(models::Internal(sealed.error()));
    notice = std::move(*sealed);
  }
  auto removed = repo_->DeleteAllFactors(user.ID, notice);
  if (!removed) return Fail(models::Internal(removed.error()));
  // The notice is handed over in the DeleteAllFactors call, so waking the sender any earlier could
  // find nothing to send.
  if (notice) options_.mail->Wake();
  Audit(actor, "reset_second_factor", {{"user_id", ToString(user.ID)}});
  return Reset{*removed, notice.has_value()};
}

}  // namespace latchkey::services
