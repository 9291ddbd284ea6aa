/*
 * Sets up the shared service object and supplies what its operations rest on: error values, token
 * lifetimes, Redis key names and the JSON forms of token pairs and authorization sessions. A
 * session passes through two layers: ToJSON makes the form for the front-end, EncodeSession adds
 * the members meant for the store alone, and DecodeSession turns the stored text back into a
 * session or answers nullopt. A new member therefore has to go into the right layer, and needs a
 * reader in DecodeSession to survive a round trip. Apart from the constructor, these functions
 * work on their arguments alone and touch no store.
 */
#include "services/service.h"

#include <exception>
#include <limits>

#include <boost/json.hpp>

#include "services/helpers.h"
#include "services/json_fields.h"

namespace latchkey::services {
namespace {

// How long a consent's use waits to be written with the others: the
// overview of consents shows it that much later at most.
constexpr std::chrono::milliseconds kConsentTouchInterval{500};

}  // namespace

const Error ErrInvalidRequest = NewError("invalid_request");
const Error ErrUnauthorizedClient = NewError("unauthorized_client");
const Error ErrInvalidClient = NewError("invalid_client");
const Error ErrInvalidGrant = NewError("invalid_grant");
const Error ErrUnsupportedGrantType = NewError("unsupported_grant_type");
const Error ErrAccessDenied = NewError("access_denied");
const Error ErrInvalidScope = NewError("invalid_scope");
const Error ErrRequestNotSupported = NewError("request_not_supported");
const Error ErrRequestURINotSupported = NewError("request_uri_not_supported");
const Error ErrLoginRequired = NewError("login_required");
// Shares its text with ErrInvalidScope, as ErrDeviceAccessDenied does with ErrAccessDenied, so the
// text alone cannot tell the two cases of a pair apart.
const Error ErrScopeNotAllowed = NewError("invalid_scope");
const Error ErrAuthorizationPending = NewError("authorization_pending");
const Error ErrSlowDown = NewError("slow_down");
const Error ErrDeviceAccessDenied = NewError("access_denied");
const Error ErrExpiredToken = NewError("expired_token");
const Error ErrSecondFactorNeeded = NewError("second_factor_required");
const Error ErrConsentRequired = NewError("consent_required");

std::string AuthorizeRedirectError::Text() const { return ErrorText(cause_); }

// A ttl of one hour gives refresh tokens seven hours. Nanoseconds in 64 bits reach about 292
// years, so the product overflows from a ttl of roughly 41.7 years on.
TokenConfig TokenConfigFor(std::chrono::nanoseconds ttl, std::chrono::nanoseconds refreshReuseGrace) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep kFactor = 7;
  Rep refresh = 0;
  // The builtin reports overflow and leaves the wrapped product in refresh, which the branch then
  // replaces with the limit on the side of ttl's sign.
  if (__builtin_mul_overflow(ttl.count(), kFactor, &refresh)) {
    refresh = ttl.count() > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  // DeviceCodeTTL is not listed here and so keeps its default of ten minutes; a caller that wants
  // another value sets it on the result.
  return TokenConfig{ttl, std::chrono::nanoseconds(refresh), refreshReuseGrace};
}

// Members are initialised in the order the class declares them, not the order written here.
// metrics_ has to be declared before the two counter families, which are obtained from it, and
// oauth_ before consentTouches_, which is given the member because the parameter has been moved
// from by then.
Service::Service(std::shared_ptr<repositories::UserRepo> users, std::shared_ptr<repositories::OAuthRepo> oauth,
                 std::shared_ptr<repositories::PositionRepo> positions, std::shared_ptr<db::RedisClient> redis,
                 TokenConfig tokens, std::shared_ptr<ClientAuthCache> clientAuth,
                 std::shared_ptr<metrics::Registry> metrics, std::shared_ptr<IDTokens> idTokens,
                 std::shared_ptr<SigninSessions> signins, std::shared_ptr<SecondFactors> factors,
                 std::shared_ptr<RateLimiter> limiter, std::shared_ptr<Outbox> outbox)
    : users_(std::move(users)),
      oauth_(std::move(oauth)),
      positions_(std::move(positions)),
      redis_(std::move(redis)),
      tokens_(tokens),
      clientAuth_(std::move(clientAuth)),
      idTokens_(std::move(idTokens)),
      signins_(std::move(signins)),
      factors_(std::move(factors)),
      limiter_(std::move(limiter)),
      outbox_(std::move(outbox)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<metrics::Registry>()),
      tokensIssued_(metrics_->NewCounterFamily("latchkey_oauth_tokens_issued_total",
                                               "Token pairs issued, by the grant that earned them.", {"grant"})),
      spendRefusals_(metrics_->NewCounterFamily(
          "latchkey_oauth_spend_refusals_total",
          "Code and refresh-token exchanges refused because the credential was already spent.", {"credential"})),
      consentTouches_(std::make_unique<ConsentTouches>(oauth_, kConsentTouchInterval)) {
  // Every series shows from the start, at zero.
  for (const char* grant : {"authorization_code", "refresh_token"}) {
    (void)tokensIssued_.With({grant});
    (void)spendRefusals_.With({grant});
  }
  (void)tokensIssued_.With({"client_credentials"});
  (void)tokensIssued_.With({"device_code"});
}

std::string AccessTokenKey(const std::string& token) { return "access_token:" + sha256Hex(token); }

std::string SessionKey(const std::string& token) { return "oauth_session:" + sha256Hex(token); }

std::string TokenSetKey(const UUID& user, const UUID& client) {
  return "user_client_tokens:" + ToString(user) + ":" + ToString(client);
}

std::string GrantTokenSetKey(const UUID& grant) { return "grant_tokens:" + ToString(grant); }

std::string ClientIndexKey(const UUID& client) { return "client_index:" + ToString(client); }

// Builds the commands without running them. SADD comes first because PEXPIRE does nothing on a key
// that does not exist. NX is needed beside GT because Redis counts a key without expiry as living
// forever, so GT alone would give a new index no expiry. With 600000 ms left, a member of 300000
// ms changes nothing, while one of 3600000 ms extends the index to that.
std::vector<std::vector<std::string>> ClientIndexCommands(const UUID& client, const std::string& key,
                                                          std::chrono::milliseconds ttl) {
  const std::string index = ClientIndexKey(client);
  const std::string ms = std::to_string(ttl.count());
  // NX gives a new index its life; GT only ever lengthens it.
  return {{"SADD", index, key}, {"PEXPIRE", index, ms, "NX"}, {"PEXPIRE", index, ms, "GT"}};
}

boost::json::value ToJSON(const TokenPair& p) {
  boost::json::object o;
  o["access_token"] = p.AccessToken;
  if (!p.RefreshToken.empty()) o["refresh_token"] = p.RefreshToken;
  o["token_type"] = p.TokenType;
  o["expires_in"] = p.ExpiresIn;
  if (!p.Scope.empty()) o["scope"] = p.Scope;
  if (p.User) o["user"] = models::ToJSON(*p.User);
  if (!p.IDToken.empty()) o["id_token"] = p.IDToken;
  return o;
}

// Also the base of EncodeSession, so whatever is added here reaches both the front-end and the
// store; a member that must stay hidden belongs in EncodeSession.
boost::json::value ToJSON(const OAuthSession& s) {
  boost::json::object o;
  o["client_id"] = s.ClientID;
  o["client_name"] = s.ClientName;
  o["redirect_uri"] = s.RedirectURI;
  o["scopes"] = ScopesJSON(s.Scopes);
  o["state"] = s.State;
  o["code_challenge"] = s.CodeChallenge;
  o["code_challenge_method"] = s.CodeChallengeMethod;
  o["user_id"] = ToString(s.UserID);
  // The consent page tells a client that registered itself apart, with the
  // links it gave.
  if (!s.ClientRegistration.empty()) {
    o["client_registered_itself"] = true;
    boost::system::error_code ec;
    // With an error code, malformed text does not throw a parse error: the client is still marked
    // as self-registered, just without links.
    boost::json::value self = boost::json::parse(s.ClientRegistration, ec);
    if (!ec && self.is_object()) {
      for (const char* link : {"client_uri", "logo_uri", "policy_uri", "tos_uri"}) {
        // Copies the four named links when they are strings; other members of the registration,
        // such as contacts, stay out of the page's view.
        if (const auto* v = self.as_object().if_contains(link); v != nullptr && v->is_string()) o[link] = *v;
      }
    }
  }
  if (!s.LoginHint.empty()) o["login_hint"] = s.LoginHint;
  if (!s.UILocales.empty()) o["ui_locales"] = s.UILocales;
  return o;
}

// The members added here are written when they differ from an empty session's defaults, so
// DecodeSession has to arrive at the same default for an absent one.
std::string EncodeSession(const OAuthSession& s) {
  boost::json::value v = ToJSON(s);
  if (!s.ApprovalHash.empty()) v.as_object()["approval_hash"] = s.ApprovalHash;
  if (!s.Nonce.empty()) v.as_object()["nonce"] = s.Nonce;
  if (s.AuthTime) v.as_object()["auth_time"] = FormatRFC3339(*s.AuthTime);
  if (s.ClientRecordID != NilUUID()) v.as_object()["client_record_id"] = ToString(s.ClientRecordID);
  if (!s.Amr.empty()) v.as_object()["amr"] = boost::json::value_from(s.Amr);
  if (s.RequireMFA) v.as_object()["require_mfa"] = true;
  // Kept whole, because DecodeSession reads this member and not the flag or links derived from it;
  // ToJSON derives those anew.
  if (!s.ClientRegistration.empty()) v.as_object()["client_registration"] = s.ClientRegistration;
  if (s.SigninSessionID != NilUUID()) v.as_object()["signin_session_id"] = ToString(s.SigninSessionID);
  if (s.PromptLogin) v.as_object()["prompt_login"] = true;
  if (s.PromptConsent) v.as_object()["prompt_consent"] = true;
  // Tests presence, not value, so a max_age of 0 is stored and stays distinct from none.
  if (s.MaxAge) v.as_object()["max_age"] = *s.MaxAge;
  if (!s.HintSubject.empty()) v.as_object()["hint_sub"] = s.HintSubject;
  return boost::json::serialize(v);
}

// Answers nullopt for text that is no JSON object or has a member its reader refuses, so a caller
// does not get a half-read session. The string and UUID readers have to accept absent members,
// since EncodeSession leaves out an empty nonce, for example.
std::optional<OAuthSession> DecodeSession(std::string_view json) {
  try {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(json, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const boost::json::object& o = v.as_object();
    OAuthSession s;
    if (!ReadStringMember(o, "client_id", s.ClientID) || !ReadStringMember(o, "client_name", s.ClientName) ||
        !ReadStringMember(o, "redirect_uri", s.RedirectURI) || !ReadScopesMember(o, "scopes", s.Scopes) ||
        !ReadStringMember(o, "state", s.State) || !ReadStringMember(o, "code_challenge", s.CodeChallenge) ||
        !ReadStringMember(o, "code_challenge_method", s.CodeChallengeMethod) ||
        !ReadUUIDMember(o, "user_id", s.UserID) || !ReadStringMember(o, "approval_hash", s.ApprovalHash) ||
        !ReadStringMember(o, "nonce", s.Nonce) || !ReadUUIDMember(o, "client_record_id", s.ClientRecordID) ||
        !ReadStringMember(o, "client_registration", s.ClientRegistration) ||
        !ReadUUIDMember(o, "signin_session_id", s.SigninSessionID) || !ReadStringMember(o, "hint_sub", s.HintSubject) ||
        !ReadStringMember(o, "login_hint", s.LoginHint) || !ReadStringMember(o, "ui_locales", s.UILocales)) {
      return std::nullopt;
    }
    // More lenient than the readers above: an absent member or one that is no boolean counts as
    // false and does not fail the session.
    auto flag = [&](std::string_view key) {
      const boost::json::value* member = o.if_contains(key);
      return member != nullptr && member->is_bool() && member->as_bool();
    };
    s.PromptLogin = flag("prompt_login");
    s.PromptConsent = flag("prompt_consent");
    // A max_age of another JSON type leaves MaxAge unset and the session readable.
    if (const boost::json::value* maxAge = o.if_contains("max_age"); maxAge != nullptr && maxAge->is_int64()) {
      s.MaxAge = maxAge->as_int64();
    }
    std::string authTime;
    if (!ReadStringMember(o, "auth_time", authTime)) return std::nullopt;
    // The scope-list reader serves for amr as well, both being lists of strings; without a list,
    // Amr stays empty.
    models::ScopeList amr;
    if (!ReadScopesMember(o, "amr", amr)) return std::nullopt;
    if (amr) s.Amr = std::move(*amr);
    if (const auto* mfa = o.if_contains("require_mfa")) s.RequireMFA = mfa->is_bool() && mfa->as_bool();
    // Empty means no sign-in time was stored. A time that is present but does not parse refuses
    // the whole session, so it cannot pass for one without a sign-in.
    if (!authTime.empty()) {
      s.AuthTime = ParseRFC3339(authTime);
      if (!s.AuthTime) return std::nullopt;
    }
    return s;
  } catch (const std::exception&) {
    // The error code covers the parser's syntax errors; exceptions thrown elsewhere in the
    // decoding end here, as an unreadable session.
    return std::nullopt;
  }
}

}  // namespace latchkey::services
