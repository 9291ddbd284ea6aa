// The second step of a sign-in: after the right password an account with a
// second factor proves it with an authenticator-app code, a recovery code or
// a passkey, within a step of its own that lives a few minutes and allows a
// few attempts; and passwordless sign-in with a passkey alone.
#include <boost/json.hpp>

#include "models/api_error.h"
#include "services/helpers.h"
#include "services/service.h"
#include "util/uuid.h"

namespace latchkey::services {
namespace {

// A sign-in waiting for its second factor, as Redis keeps it: which
// session it belongs to (its digest), whose it is, the account's sign-in
// limit key, whether it enrols a factor first, and the wrong attempts so
// far.
struct StepRecord {
  std::string SessionHash;
  UUID UserID{};
  std::string AccountKey;
  bool Enrol = false;
  int Attempts = 0;
};

std::string encodeStep(const StepRecord& r) {
  return boost::json::serialize(boost::json::object{{"session", r.SessionHash},
                                                    {"user", ToString(r.UserID)},
                                                    {"account_key", r.AccountKey},
                                                    {"enrol", r.Enrol},
                                                    {"attempts", r.Attempts}});
}

std::optional<StepRecord> decodeStep(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  const auto* session = o.if_contains("session");
  const auto* user = o.if_contains("user");
  const auto* key = o.if_contains("account_key");
  const auto* enrol = o.if_contains("enrol");
  const auto* attempts = o.if_contains("attempts");
  if (!session || !session->is_string() || !user || !user->is_string() || !key || !key->is_string() || !enrol ||
      !enrol->is_bool() || !attempts || !attempts->is_int64()) {
    return std::nullopt;
  }
  auto id = ParseUUID(user->as_string());
  if (!id) return std::nullopt;
  return StepRecord{std::string(session->as_string()), *id, std::string(key->as_string()), enrol->as_bool(),
                    static_cast<int>(attempts->as_int64())};
}

}  // namespace

bool MeetsMFA(const std::vector<std::string>& amr) {
  auto has = [&](std::string_view v) { return std::find(amr.begin(), amr.end(), v) != amr.end(); };
  return has("mfa") || ((has("hwk") || has("swk")) && has("user"));
}

std::string SecondStepKey(const std::string& stepToken) { return "signin_step:" + sha256Hex(stepToken); }

bool Service::HasSecondFactor(const UUID& userID) {
  if (!factors_) return false;
  auto summary = factors_->Summary(userID);
  return summary && summary->Any();
}

Result<Service::SignInResult> Service::afterPassword(const std::string& token, OAuthSession session,
                                                     const models::User& user, const Browser& browser) {
  if (!factors_) return completeSignIn(token, std::move(session), user.ID, {"pwd"}, browser);
  ASSIGN_OR_RETURN(repositories::FactorSummary summary, factors_->Summary(user.ID));
  SecondStep step;
  if (summary.TOTP) step.Methods.emplace_back("totp");
  if (summary.RecoveryCodesLeft > 0) step.Methods.emplace_back("recovery_code");
  if (summary.Passkeys > 0) step.Methods.emplace_back("passkey");
  if (!summary.Any()) {
    // Without a factor the password is all there is, unless the policy or
    // the client asks for more: then one is enrolled first.
    if (!factors_->Required(user) && !session.RequireMFA) {
      return completeSignIn(token, std::move(session), user.ID, {"pwd"}, browser);
    }
    step.Enrol = true;
    step.Methods = {"totp"};
  }
  auto stepToken = newOpaqueToken(32);
  if (!stepToken) return Fail(models::Internal(stepToken.error()));
  StepRecord record{sha256Hex(token), user.ID, LoginAccountKey(user.Email), step.Enrol, 0};
  if (Error err = redis_->Set(SecondStepKey(*stepToken), encodeStep(record),
                              std::chrono::duration_cast<std::chrono::milliseconds>(kSecondStepTTL))) {
    return Fail(models::Internal(err));
  }
  step.Token = std::move(*stepToken);
  SignInResult result;
  result.Step = std::move(step);
  return result;
}

Result<Service::SignInResult> Service::completeSignIn(const std::string& token, OAuthSession session,
                                                      const UUID& userID, std::vector<std::string> amr,
                                                      const Browser& browser) {
  // A client that asked for more than a password gets nothing less.
  if (session.RequireMFA && !MeetsMFA(amr)) return Fail(ErrAccessDenied);
  session.UserID = userID;
  session.AuthTime = Now();
  session.Amr = std::move(amr);
  std::string signinToken;
  if (signins_) {
    // A new sign-in session at every sign-in, so that no id chosen or seen
    // before it lives on: the one the browser held ends.
    if (!browser.SigninToken.empty()) {
      if (auto old = signins_->Resolve(browser.SigninToken)) (void)signins_->End(old->UserID, old->ID);
    }
    ASSIGN_OR_RETURN(SigninSessions::Started started,
                     signins_->Start(userID, *session.AuthTime, session.Amr, browser.Address, browser.UserAgent));
    session.SigninSessionID = started.Session.ID;
    signinToken = std::move(started.Token);
  }
  ASSIGN_OR_RETURN(SignInResult result, approveIfAllowed(token, std::move(session)));
  result.SigninToken = std::move(signinToken);
  return result;
}

namespace {

// The step of stepToken for the session of sessionToken, or
// ErrInvalidGrant.
Result<StepRecord> readStep(db::RedisClient& redis, const std::string& sessionToken, const std::string& stepToken) {
  auto value = redis.Get(SecondStepKey(stepToken));
  if (!value) return Fail(models::Internal(value.error()));
  if (!*value) return Fail(ErrInvalidGrant);
  std::optional<StepRecord> record = decodeStep(**value);
  if (!record || !ConstantTimeEquals(record->SessionHash, sha256Hex(sessionToken))) return Fail(ErrInvalidGrant);
  return std::move(*record);
}

}  // namespace

Result<Service::SignInResult> Service::SessionSecondFactor(const std::string& sessionToken,
                                                           const std::string& stepToken, const SecondFactorProof& proof,
                                                           const Browser& browser) {
  if (!factors_) return Fail(ErrInvalidGrant);
  ASSIGN_OR_RETURN(OAuthSession session, GetOAuthSession(sessionToken));
  ASSIGN_OR_RETURN(StepRecord step, readStep(*redis_, sessionToken, stepToken));
  if (limiter_) {
    RateDecision decision = limiter_->CheckFailures({step.AccountKey}, LoginRateLimit);
    if (!decision.allowed) return Fail(std::make_shared<TooManyAttempts>(decision.retry_after));
  }

  std::vector<std::string> amr{"pwd"};
  SignInResult extra;
  bool proven = false;
  if (step.Enrol) {
    // The code that confirms the new app proves it, and brings the
    // recovery codes.
    if (!proof.Code.empty()) {
      auto codes = factors_->ConfirmTOTP(step.UserID, proof.Code);
      if (codes) {
        proven = true;
        extra.RecoveryCodes = std::move(*codes);
      } else if (models::IsInternal(codes.error())) {
        return Fail(codes.error());
      }
    }
    if (proven) amr = {"pwd", "otp", "mfa"};
  } else if (!proof.Code.empty()) {
    ASSIGN_OR_RETURN(proven, factors_->CheckTOTP(step.UserID, proof.Code));
    if (proven) amr = {"pwd", "otp", "mfa"};
  } else if (!proof.RecoveryCode.empty()) {
    ASSIGN_OR_RETURN(std::optional<int> left, factors_->UseRecoveryCode(step.UserID, proof.RecoveryCode));
    proven = left.has_value();
    extra.RecoveryCodesLeft = left;
    if (proven) amr = {"pwd", "otp", "mfa"};
  } else if (proof.Passkey) {
    auto signedIn =
        factors_->VerifyPasskeySignIn(PasskeyUse::kSecondFactor, sha256Hex(stepToken), step.UserID, *proof.Passkey);
    if (!signedIn && models::IsInternal(signedIn.error())) return Fail(signedIn.error());
    if (signedIn) {
      proven = true;
      amr = {"pwd"};
      amr.push_back(signedIn->Amr.front());
      amr.emplace_back("mfa");
    }
  }

  if (!proven) {
    if (limiter_) limiter_->CountFailure({step.AccountKey}, LoginRateLimit);
    // A step allows a few tries; then the sign-in starts again.
    if (++step.Attempts >= kSecondStepAttempts) {
      (void)redis_->Del({SecondStepKey(stepToken)});
    } else {
      (void)redis_->Do({"SET", SecondStepKey(stepToken), encodeStep(step), "KEEPTTL", "XX"});
    }
    return Fail(ErrAccessDenied);
  }
  // The step is spent once: of two concurrent ones, the one that removed it
  // goes on.
  auto claimed = redis_->Del({SecondStepKey(stepToken)});
  if (!claimed) return Fail(models::Internal(claimed.error()));
  if (*claimed != 1) return Fail(ErrInvalidGrant);
  ASSIGN_OR_RETURN(SignInResult result,
                   completeSignIn(sessionToken, std::move(session), step.UserID, std::move(amr), browser));
  result.RecoveryCodesLeft = extra.RecoveryCodesLeft;
  result.RecoveryCodes = std::move(extra.RecoveryCodes);
  return result;
}

Result<PasskeyOptions> Service::SessionSecondFactorPasskeyOptions(const std::string& sessionToken,
                                                                  const std::string& stepToken) {
  if (!factors_) return Fail(ErrInvalidGrant);
  ASSIGN_OR_RETURN(OAuthSession session, GetOAuthSession(sessionToken));
  ASSIGN_OR_RETURN(StepRecord step, readStep(*redis_, sessionToken, stepToken));
  if (step.Enrol) return Fail(ErrInvalidGrant);
  return factors_->PasskeySignInOptions(PasskeyUse::kSecondFactor, sha256Hex(stepToken), step.UserID);
}

Result<SecondFactors::TOTPEnrolment> Service::SessionEnrolTOTP(const std::string& sessionToken,
                                                               const std::string& stepToken) {
  if (!factors_) return Fail(ErrInvalidGrant);
  ASSIGN_OR_RETURN(OAuthSession session, GetOAuthSession(sessionToken));
  ASSIGN_OR_RETURN(StepRecord step, readStep(*redis_, sessionToken, stepToken));
  if (!step.Enrol) return Fail(ErrInvalidGrant);
  auto user = users_->GetUserByID(step.UserID);
  if (!user) return Fail(models::Internal(user.error()));
  return factors_->StartTOTP(*user);
}

Result<PasskeyOptions> Service::SessionPasskeyOptions(const std::string& sessionToken) {
  if (!factors_) return Fail(ErrInvalidGrant);
  ASSIGN_OR_RETURN(OAuthSession session, GetOAuthSession(sessionToken));
  return factors_->PasskeySignInOptions(PasskeyUse::kPasswordless, sha256Hex(sessionToken), std::nullopt);
}

Result<Service::SignInResult> Service::SessionPasskeyLogin(const std::string& sessionToken,
                                                           const PasskeyAssertion& assertion, const Browser& browser) {
  if (!factors_) return Fail(ErrInvalidGrant);
  ASSIGN_OR_RETURN(OAuthSession session, GetOAuthSession(sessionToken));
  auto signedIn =
      factors_->VerifyPasskeySignIn(PasskeyUse::kPasswordless, sha256Hex(sessionToken), std::nullopt, assertion);
  if (!signedIn) return Fail(models::IsInternal(signedIn.error()) ? signedIn.error() : ErrAccessDenied);
  return completeSignIn(sessionToken, std::move(session), signedIn->UserID, std::move(signedIn->Amr), browser);
}

}  // namespace latchkey::services
