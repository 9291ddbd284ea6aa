// The device authorization grant: a device without a browser shows a short
// user code, the user allows it on the device page, and the device polls the
// token endpoint with its device code. The request waits in Redis under the
// digest of the device code; the user's approval turns it into an
// authorization code row under that same digest, so that the device code is
// spent exactly once, the way a code is.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include <boost/json.hpp>

#include "models/api_error.h"
#include "repositories/errors.h"
#include "services/helpers.h"
#include "services/json_fields.h"
#include "services/service.h"

namespace latchkey::services {
namespace {

namespace json = boost::json;

// Consonants only: no vowels that spell words, none that look alike.
constexpr std::string_view kUserCodeLetters = "BCDFGHJKLMNPQRSTVWXZ";
constexpr std::size_t kUserCodeLength = 8;
constexpr int kUserCodeAttempts = 5;
constexpr std::int64_t kSlowDownStep = 5;

std::string requestKey(const std::string& digest) { return "device_request:" + digest; }
std::string userCodeKey(const std::string& userCode) { return "device_user_code:" + userCode; }
std::string pollKey(const std::string& digest) { return "device_poll:" + digest; }

// The stored request: a hash whose member "data" holds what never changes
// (this, as JSON), "status" pending, approved or denied, and "interval" the
// seconds between polls.
struct Waiting {
  UUID ClientRecordID{};
  std::string ClientID;
  std::string ClientName;
  models::ScopeList Scopes;
  std::string UserCode;
  std::string Status;  // pending, approved or denied
  std::int64_t Interval = kDevicePollInterval.count();
  bool RegisteredItself = false;
};

std::string encode(const Waiting& w) {
  json::object o;
  o["client_record_id"] = ToString(w.ClientRecordID);
  o["client_id"] = w.ClientID;
  o["client_name"] = w.ClientName;
  o["scopes"] = ScopesJSON(w.Scopes);
  o["user_code"] = w.UserCode;
  o["registered_itself"] = w.RegisteredItself;
  return json::serialize(o);
}

std::optional<Waiting> decode(std::string_view text, std::string status, std::string_view interval) {
  try {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const json::object& o = v.as_object();
    Waiting w;
    if (!ReadUUIDMember(o, "client_record_id", w.ClientRecordID) || !ReadStringMember(o, "client_id", w.ClientID) ||
        !ReadStringMember(o, "client_name", w.ClientName) || !ReadScopesMember(o, "scopes", w.Scopes) ||
        !ReadStringMember(o, "user_code", w.UserCode)) {
      return std::nullopt;
    }
    w.Status = std::move(status);
    w.Interval = std::stoll(std::string(interval));
    if (const auto* r = o.if_contains("registered_itself"); r != nullptr && r->is_bool())
      w.RegisteredItself = r->as_bool();
    return w;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The user code as stored: upper-case letters only, so that "bcdf-ghjk",
// "BCDF GHJK" and "BCDFGHJK" are one code.
std::string normalizeUserCode(std::string_view typed) {
  std::string out;
  for (char ch : typed) {
    if (ch == '-' || ch == ' ') continue;
    out.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
  }
  return out;
}

Result<std::string> newUserCode() {
  ASSIGN_OR_RETURN(std::string random, newOpaqueToken(kUserCodeLength));
  // base64url characters are evenly spread over 64 values; a modulo of 20
  // leans a little towards the first letters, which costs a fraction of a
  // bit of the code's 34.
  std::string code;
  for (std::size_t i = 0; i < kUserCodeLength; ++i) {
    code.push_back(kUserCodeLetters[static_cast<unsigned char>(random[i]) % kUserCodeLetters.size()]);
  }
  return code;
}

// Moves a request (KEYS[1]) from the status ARGV[2] to ARGV[1]; 0 when it is
// gone or has another status.
constexpr const char* kDecideScript = R"lua(
if redis.call('HGET', KEYS[1], 'status') ~= ARGV[2] then return 0 end
redis.call('HSET', KEYS[1], 'status', ARGV[1])
return 1
)lua";

// Reads a request: its data, status and interval, or nil.
Result<std::optional<Waiting>> readWaiting(db::RedisClient& redis, const std::string& key) {
  ASSIGN_OR_RETURN(db::RedisReply r, redis.Do({"HMGET", key, "data", "status", "interval"}));
  if (r.type != db::RedisReply::Type::kArray || r.elements.size() != 3) return Fail(NewError("device request: reply"));
  for (const auto& e : r.elements) {
    if (e.type != db::RedisReply::Type::kString) return std::optional<Waiting>();
  }
  try {
    return decode(r.elements[0].str, r.elements[1].str, r.elements[2].str);
  } catch (const std::exception&) {
    return std::optional<Waiting>();
  }
}

// The digest of the device code a user code stands for, and its request.
Result<std::pair<std::string, Waiting>> waitingByUserCode(db::RedisClient& redis, const std::string& typed) {
  const std::string code = normalizeUserCode(typed);
  if (code.size() != kUserCodeLength) return Fail(models::ErrNotFound);
  ASSIGN_OR_RETURN(std::optional<std::string> digest, redis.Get(userCodeKey(code)));
  if (!digest) return Fail(models::ErrNotFound);
  ASSIGN_OR_RETURN(std::optional<Waiting> w, readWaiting(redis, requestKey(*digest)));
  if (!w || w->UserCode != code) return Fail(models::ErrNotFound);
  return std::pair{std::move(*digest), std::move(*w)};
}

}  // namespace

// An account with a second factor proves it with an authenticator-app code
// or a recovery code beside its password; one that must enrol a factor does
// so on a sign-in page first.
Error Service::checkSecondFactor(const models::User& user, const std::string& code) {
  if (!factors_) return Ok();
  ASSIGN_OR_RETURN(repositories::FactorSummary summary, factors_->Summary(user.ID));
  if (!summary.Any()) return factors_->Required(user) ? ErrSecondFactorNeeded : Ok();
  if (code.empty()) return ErrSecondFactorNeeded;
  if (summary.TOTP) {
    ASSIGN_OR_RETURN(bool current, factors_->CheckTOTP(user.ID, code));
    if (current) return Ok();
  }
  if (summary.RecoveryCodesLeft > 0) {
    ASSIGN_OR_RETURN(std::optional<int> left, factors_->UseRecoveryCode(user.ID, code));
    if (left) return Ok();
  }
  return ErrSecondFactorNeeded;
}

Result<DeviceAuthorization> Service::StartDeviceAuthorization(const ClientAuth& auth, const std::string& scope) {
  if (auth.ClientID.empty()) return Fail(ErrInvalidClient);
  ASSIGN_OR_RETURN(models::OAuthClient client, authenticateOrStoreFailure(auth));
  const auto grants = DecodeStringList(client.GrantTypes);
  if (!grants || std::find(grants->begin(), grants->end(), kDeviceCodeGrantType) == grants->end()) {
    return Fail(ErrUnauthorizedClient);
  }
  models::ScopeList scopes = parseScopes(scope);
  if (!ScopesAllowed(client.Scopes, scopes)) return Fail(ErrScopeNotAllowed);
  if (WantsOpenID(scopes) && !idTokens_) return Fail(ErrInvalidScope);

  auto deviceCode = newOpaqueToken(32);
  if (!deviceCode) return Fail(models::Internal(deviceCode.error()));
  const std::string digest = sha256Hex(*deviceCode);
  const std::string ttl = std::to_string(std::chrono::ceil<std::chrono::milliseconds>(tokens_.DeviceCodeTTL).count());

  Waiting w;
  w.ClientRecordID = client.ID;
  w.ClientID = client.ClientID;
  w.ClientName = client.Name;
  w.Scopes = scopes;
  w.Status = "pending";
  w.RegisteredItself = !client.Registration.empty();
  // A user code names one waiting request: a code already in use is drawn
  // again.
  for (int attempt = 0; attempt < kUserCodeAttempts && w.UserCode.empty(); ++attempt) {
    auto code = newUserCode();
    if (!code) return Fail(models::Internal(code.error()));
    auto claimed = redis_->Do({"SET", userCodeKey(*code), digest, "NX", "PX", ttl});
    if (!claimed) return Fail(models::Internal(claimed.error()));
    if (claimed->type == db::RedisReply::Type::kStatus) w.UserCode = *code;
  }
  if (w.UserCode.empty()) return Fail(models::Internal(NewError("no free user code")));
  auto stored = redis_->Pipeline(
      {{"HSET", requestKey(digest), "data", encode(w), "status", "pending", "interval", std::to_string(w.Interval)},
       {"PEXPIRE", requestKey(digest), ttl}});
  if (!stored) return Fail(models::Internal(stored.error()));
  for (const auto& reply : *stored) {
    if (reply.type == db::RedisReply::Type::kError)
      return Fail(models::Internal(NewError("device request: " + reply.str)));
  }

  DeviceAuthorization out;
  out.DeviceCode = std::move(*deviceCode);
  out.UserCode = w.UserCode.substr(0, 4) + "-" + w.UserCode.substr(4);
  out.ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>(tokens_.DeviceCodeTTL).count();
  out.Interval = kDevicePollInterval.count();
  return out;
}

Result<DeviceRequest> Service::GetDeviceRequest(const std::string& userCode) {
  auto found = waitingByUserCode(*redis_, userCode);
  if (!found) return Fail(found.error() == models::ErrNotFound ? found.error() : models::Internal(found.error()));
  const Waiting& w = found->second;
  if (w.Status != "pending") return Fail(models::ErrNotFound);
  return DeviceRequest{w.ClientID, w.ClientName, w.Scopes, w.RegisteredItself};
}

Error Service::DecideDeviceRequest(const std::string& userCode, const std::string& email, const std::string& password,
                                   const std::string& secondCode, bool allow) {
  return decideDevice(userCode, allow, [&]() -> Result<UUID> {
    auto user = users_->GetUserByEmail(email);
    if (!user) {
      (void)BcryptVerify(password, kDummyPasswordHash);
      return Fail(ErrAccessDenied);
    }
    if (!BcryptVerify(password, user->PasswordHash)) return Fail(ErrAccessDenied);
    TRY_ERR(checkSecondFactor(*user, secondCode));
    return user->ID;
  });
}

Error Service::DecideDeviceRequestAsSignedIn(const std::string& userCode, const std::string& signinToken, bool allow) {
  return decideDevice(userCode, allow, [&]() -> Result<UUID> {
    ASSIGN_OR_RETURN(std::optional<SigninSession> signin, usableSignin(OAuthSession{}, signinToken));
    if (!signin) return Fail(ErrLoginRequired);
    return signin->UserID;
  });
}

Error Service::decideDevice(const std::string& userCode, bool allow, const std::function<Result<UUID>()>& signIn) {
  auto found = waitingByUserCode(*redis_, userCode);
  if (!found) return found.error() == models::ErrNotFound ? found.error() : models::Internal(found.error());
  auto& [digest, w] = *found;
  if (w.Status != "pending") return models::ErrNotFound;
  ASSIGN_OR_RETURN(const UUID userID, signIn());

  // The decision is taken once: of two at the same time only the one that
  // moved the request on from pending goes on.
  auto decided = redis_->Eval(kDecideScript, {requestKey(digest)}, {allow ? "approved" : "denied", "pending"});
  if (!decided) return models::Internal(decided.error());
  if (decided->integer != 1) return models::ErrNotFound;
  if (!allow) return Ok();

  // The approval is an authorization code under the device code's digest:
  // the device's exchange spends it once. Its life is what is left of the
  // request's.
  auto left = redis_->Do({"PTTL", requestKey(digest)});
  const Time now = Now();
  models::AuthorizationCodeRow row;
  row.CodeHash = digest;
  row.UserID = userID;
  row.ClientID = w.ClientRecordID;
  row.Scopes = models::EncodeScopes(w.Scopes);
  row.CodeChallengeMethod = "S256";
  row.ExpiresAt = now + std::chrono::milliseconds(left && left->integer > 0 ? left->integer : 0);
  row.CreatedAt = now;
  auto stored = oauth_->CreateAuthorizationCode(row);
  Error failed;
  if (!stored) {
    failed = models::Internal(stored.error());
  } else if (WantsOpenID(w.Scopes) && idTokens_) {
    failed = idTokens_->RecordGrant(stored->GrantID, now, "");
    if (failed) failed = models::Internal(failed);
  }
  if (failed) {
    // The user may try again.
    (void)redis_->Eval(kDecideScript, {requestKey(digest)}, {"pending", "approved"});
    return failed;
  }
  (void)oauth_->RecordUserConsent(userID, w.ClientRecordID, w.Scopes);
  return Ok();
}

Result<TokenPair> Service::ExchangeDeviceCode(const ClientAuth& auth, const std::string& deviceCode) {
  if (auth.ClientID.empty() || deviceCode.empty()) return Fail(ErrInvalidRequest);
  ASSIGN_OR_RETURN(models::OAuthClient client, authenticateOrStoreFailure(auth));
  ASSIGN_OR_RETURN(std::optional<TokenPair> settled, settleUndecided(deviceCode, client));
  if (settled) return std::move(*settled);
  const std::string digest = sha256Hex(deviceCode);

  auto waiting = readWaiting(*redis_, requestKey(digest));
  if (!waiting) return Fail(models::Internal(waiting.error()));
  if (!*waiting) return Fail(ErrExpiredToken);
  const Waiting& found = **waiting;
  const Waiting* w = &found;
  if (w->ClientRecordID != client.ID) return Fail(ErrInvalidGrant);
  if (w->Status == "denied") {
    (void)redis_->Del({requestKey(digest), userCodeKey(w->UserCode)});
    return Fail(ErrDeviceAccessDenied);
  }
  if (w->Status == "pending") {
    // One poll per interval; a faster one is told to slow down and waits
    // 5 seconds longer from then on.
    const std::string interval = std::to_string(w->Interval * 1000);
    auto polled = redis_->Do({"SET", pollKey(digest), "1", "NX", "PX", interval});
    if (!polled) return Fail(models::Internal(polled.error()));
    if (polled->type == db::RedisReply::Type::kNil) {
      (void)redis_->Do({"HINCRBY", requestKey(digest), "interval", std::to_string(kSlowDownStep)});
      return Fail(ErrSlowDown);
    }
    return Fail(ErrAuthorizationPending);
  }

  auto row = oauth_->GetAuthorizationCodeByHash(digest);
  if (!row) {
    return Fail(Is(row.error(), repositories::ErrNotFound) ? ErrInvalidGrant : models::Internal(row.error()));
  }
  if (row->ConsumedAt) {
    spendRefusals_.With({"authorization_code"}).Inc();
    endGrant(row->GrantID, row->UserID, row->ClientID, "authorization_code_replayed");
    return Fail(ErrInvalidGrant);
  }
  if (Now() > row->ExpiresAt) return Fail(ErrExpiredToken);
  if (row->ClientID != client.ID) return Fail(ErrInvalidGrant);
  auto user = users_->GetUserByID(row->UserID);
  if (!user) return Fail(models::Internal(user.error()));
  return issueForCode(client, *row, *user, deviceCode, "device_code");
}

}  // namespace latchkey::services
