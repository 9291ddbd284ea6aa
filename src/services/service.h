// Service is the one object all handlers share: it holds the three stores,
// the Redis client and the token lifetimes, and offers every operation of the
// authorization server, the accounts, the consents and the role model. Besides
// the record of recently verified client secrets it keeps no other state; failures come back as the shared error values
// below or the models::Err* values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "db/redis.h"
#include "metrics/registry.h"
#include "models/inputs.h"
#include "models/records.h"
#include "repositories/oauth_repository.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "services/client_auth_cache.h"
#include "services/consent_touches.h"
#include "services/id_tokens.h"
#include "services/logout.h"
#include "services/outbox.h"
#include "services/ratelimiter.h"
#include "services/second_factors.h"
#include "services/signin_sessions.h"
#include "util/error.h"
#include "util/time.h"

namespace latchkey::services {

// The six OAuth error values; their text is the OAuth error code.
extern const Error ErrInvalidRequest;
extern const Error ErrUnauthorizedClient;
extern const Error ErrInvalidClient;
extern const Error ErrInvalidGrant;
extern const Error ErrUnsupportedGrantType;
extern const Error ErrAccessDenied;
// An openid request where the service has no issuer (ISSUER_URL unset).
extern const Error ErrInvalidScope;
// A request object (request) or its address (request_uri): not supported.
extern const Error ErrRequestNotSupported;
extern const Error ErrRequestURINotSupported;
// prompt=none, and the user would have to sign in.
extern const Error ErrLoginRequired;
// The device grant's answers while a device polls: the user has not decided
// yet, the device polls faster than its interval, the user refused, the
// device code expired. All 400 at the token endpoint.
extern const Error ErrAuthorizationPending;
extern const Error ErrSlowDown;
extern const Error ErrDeviceAccessDenied;
extern const Error ErrExpiredToken;
// A sign-in on the device page that needs the account's second factor.
extern const Error ErrSecondFactorNeeded;

// A registration access token or initial access token that is missing,
// unknown, spent or expired, or a client that did not register itself.
extern const Error ErrInvalidRegistrationToken;

// A registration request the service refuses: Code() is
// invalid_redirect_uri or invalid_client_metadata, Description() says which
// member and why.
class RegistrationError final : public ErrorObject {
 public:
  RegistrationError(std::string code, std::string description)
      : code_(std::move(code)), description_(std::move(description)) {}
  std::string Text() const override;
  const std::string& Code() const { return code_; }
  const std::string& Description() const { return description_; }

 private:
  std::string code_;
  std::string description_;
};

// A requested scope the client may not have in this grant: one it was not
// registered with, or, without a user, an account scope ("invalid_scope").
extern const Error ErrScopeNotAllowed;
// prompt=none, and the user would have to give consent.
extern const Error ErrConsentRequired;

// Whether amr shows more than a password: a second factor, or a passkey
// that verified its user.
bool MeetsMFA(const std::vector<std::string>& amr);

// The failure of an openid authorization request whose client and redirect
// address are known good: it goes back to the client at Location (its
// redirect address with error, error_description and state). Unwrap() is
// the OAuth error value.
class AuthorizeRedirectError final : public ErrorObject {
 public:
  AuthorizeRedirectError(Error cause, std::string location)
      : cause_(std::move(cause)), location_(std::move(location)) {}
  std::string Text() const override;
  Error Unwrap() const override { return cause_; }
  const std::string& Location() const { return location_; }

 private:
  Error cause_;
  std::string location_;
};

// The authorization request's parameters beyond the OAuth ones.
struct AuthorizeExtras {
  std::string Nonce;
  std::string Prompt;       // space-separated values
  bool Request = false;     // a request object was sent
  bool RequestURI = false;  // a request_uri was sent
  std::string AcrValues;    // space-separated; "mfa" asks for more than a password
  std::string MaxAge;       // as sent: seconds
  std::string LoginHint;
  std::string UILocales;
  std::string IDTokenHint;
  // The browser's sign-in session cookie, empty without one.
  std::string SigninToken;
};

// Where an authorization request goes on: the sign-in page for the stored
// session (SessionToken), or straight back to the client (RedirectURL, with
// a code) when the browser's sign-in session and a standing consent allow.
struct AuthorizeResult {
  std::string SessionToken;
  std::string RedirectURL;
};

// The browser a sign-in comes from: its sign-in session cookie (empty
// without one), its address and its User-Agent.
struct Browser {
  std::string SigninToken;
  std::string Address;
  std::string UserAgent;
};

struct TokenConfig {
  std::chrono::nanoseconds AccessTTL{};
  std::chrono::nanoseconds RefreshTTL{};
  // A refresh token presented again less than this long after its rotation
  // is refused without ending its family (clients that refresh from two
  // places at once); zero ends the family on every reuse.
  std::chrono::nanoseconds RefreshReuseGrace{};
  // How long a device code waits for the user's decision (DEVICE_CODE_TTL).
  std::chrono::nanoseconds DeviceCodeTTL = std::chrono::minutes(10);
};

// Token lifetimes for a JWT_TTL: access tokens live ttl, refresh tokens seven
// times as long. The product saturates at the limits of the duration type
// instead of wrapping around into a nonsensical lifetime.
TokenConfig TokenConfigFor(std::chrono::nanoseconds ttl, std::chrono::nanoseconds refreshReuseGrace = {});

struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;  // omitted when empty
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
  std::string Scope;                 // omitted when empty
  std::optional<models::User> User;  // omitted when absent
  std::string IDToken;               // "id_token", omitted when empty (no openid scope)
};
boost::json::value ToJSON(const TokenPair& p);

struct TokenInfo {
  UUID UserID{};  // nil for a token a client obtained for itself
  models::ScopeList Scopes;
  UUID ClientID{};
  // When a client's own token was issued and expires; unset for tokens of a
  // user.
  std::optional<Time> IssuedAt;
  std::optional<Time> ExpiresAt;
  bool HasUser() const { return UserID != UUID{}; }
};

struct OAuthSession {
  std::string ClientID;
  std::string ClientName;
  std::string RedirectURI;
  models::ScopeList Scopes;
  std::string State;
  std::string CodeChallenge;
  std::string CodeChallengeMethod;
  UUID UserID{};
  // The digest of the approval token handed to the page that signed the user
  // in; empty until a sign-in needs approval. Stored, never shown.
  std::string ApprovalHash;
  // The client's nonce and the time the user signed in, for the ID token;
  // stored, never shown.
  std::string Nonce;
  std::optional<Time> AuthTime;
  // The row of the client that started the session: a client registered
  // later under the same ClientID (after a deletion) is another client, and
  // the session ends with the one it belonged to. Nil in sessions stored
  // before this was kept. Stored, never shown.
  UUID ClientRecordID{};
  // How the user signed in (RFC 8176 amr values), for the ID token; and
  // whether the client asked for more than a password (acr_values=mfa).
  // Stored, never shown.
  std::vector<std::string> Amr;
  bool RequireMFA = false;
  // What a client that registered itself said of itself (its links and
  // contacts, JSON); empty for a client an administrator made. Shown as
  // client_registered_itself and the links.
  std::string ClientRegistration;
  // The browser's sign-in session: the one /oauth/authorize found usable
  // (the page goes on as its user), then the one the user signed in or
  // continued with; its id becomes the family's sid. Stored, never shown.
  UUID SigninSessionID{};
  // What the request says about reusing a sign-in (openid requests):
  // prompt=login asks for the password again, max_age bounds the time since
  // it was last given, an id_token_hint names the user it must be, and
  // prompt=consent asks for consent even where it is standing. Stored,
  // never shown.
  bool PromptLogin = false;
  std::optional<std::int64_t> MaxAge;
  std::string HintSubject;
  bool PromptConsent = false;
  // For the page: the e-mail address to fill in and the languages the user
  // prefers; shown only when not empty.
  std::string LoginHint;
  std::string UILocales;
};
// The stored form includes the members marked stored; ToJSON, the form shown
// to the front-end, leaves them out.
std::string EncodeSession(const OAuthSession& s);
std::optional<OAuthSession> DecodeSession(std::string_view json);
boost::json::value ToJSON(const OAuthSession& s);

struct ClientAuth {
  std::string ClientID;
  std::string ClientSecret;
  // Set when the two parts came from HTTP Basic credentials: standard clients
  // form-encode them first, so when the parts as decoded do not authenticate
  // and form-decoding changes a part, AuthenticateClient tries again with the
  // form-decoded parts.
  bool FromBasic = false;
  // A signed client assertion (private_key_jwt) and its declared type, from
  // client_assertion and client_assertion_type.
  std::string AssertionType;
  std::string Assertion;
};
// The method the credentials were presented by: client_secret_basic,
// private_key_jwt, client_secret_post (a secret in the form) or none.
std::string_view PresentedAuthMethod(const ClientAuth& auth);

// Reads the row of the active client with an identifier (ErrNotFound when
// there is none).
using ClientRead = std::function<Result<models::OAuthClient>(const std::string& clientID)>;

struct IntrospectResponse {
  bool Active = false;
  std::string Sub;
  bool IsAdmin = false;
  std::optional<std::vector<models::PositionLocalized>> Positions;  // null when inactive
  std::optional<std::vector<models::Permission>> Permissions;       // null when inactive
  // For a token a client obtained for itself, the whole answer instead:
  // active, client_id, scope, exp, iat, token_type and sub (the client id).
  std::optional<boost::json::object> ClientToken;
  bool SecondFactor = false;  // shown when active
};
boost::json::value ToJSON(const IntrospectResponse& r);

// A client just registered, with its secret in the clear (empty for a public
// client): the only moment the secret exists outside its holder.
struct CreatedClient {
  models::OAuthClient Client;
  std::string Secret;
};

// The grant type of the device authorization grant.
inline constexpr std::string_view kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// How often a device may poll at first; each slow_down adds 5 seconds.
inline constexpr std::chrono::seconds kDevicePollInterval{5};

// A device's request for authorization: the device code it polls with (in
// the clear only here) and the user code the user types in.
struct DeviceAuthorization {
  std::string DeviceCode;
  std::string UserCode;  // XXXX-XXXX
  std::int64_t ExpiresIn = 0;
  std::int64_t Interval = 0;
};

// What the device page shows of a waiting request.
struct DeviceRequest {
  std::string ClientID;
  std::string ClientName;
  models::ScopeList Scopes;
  bool RegisteredItself = false;
};

inline constexpr std::chrono::seconds kOAuthSessionTTL{600};
inline constexpr std::chrono::seconds kAuthCodeTTL{300};

class Service {
 public:
  // clientAuth, when given, spares repeated bcrypt checks of client secrets;
  // without it every client authentication runs the full check.
  Service(std::shared_ptr<repositories::UserRepo> users, std::shared_ptr<repositories::OAuthRepo> oauth,
          std::shared_ptr<repositories::PositionRepo> positions, std::shared_ptr<db::RedisClient> redis,
          TokenConfig tokens, std::shared_ptr<ClientAuthCache> clientAuth = nullptr,
          // metrics, when given, receives the counts of token pairs issued
          // and of spent codes and refresh tokens presented again.
          std::shared_ptr<metrics::Registry> metrics = nullptr,
          // idTokens, when given, makes the service an OpenID provider;
          // without it openid requests are ErrInvalidScope.
          std::shared_ptr<IDTokens> idTokens = nullptr,
          // signins, when given, keeps browsers signed in between
          // authorizations; without it every authorization asks again.
          std::shared_ptr<SigninSessions> signins = nullptr,
          // factors, when given, asks accounts with a second factor for it
          // after the password (wrong codes counted by limiter under the
          // account's sign-in key); without it a password is enough.
          std::shared_ptr<SecondFactors> factors = nullptr, std::shared_ptr<RateLimiter> limiter = nullptr,
          // outbox, when given, carries the back-channel logout notices of
          // a sign-out; without it clients are not told.
          std::shared_ptr<Outbox> outbox = nullptr);

  repositories::UserRepo& users() const { return *users_; }
  repositories::OAuthRepo& oauth() const { return *oauth_; }
  repositories::PositionRepo& positions() const { return *positions_; }
  db::RedisClient& redis() const { return *redis_; }
  const TokenConfig& tokens() const { return tokens_; }
  // Null when the service keeps no sign-in sessions.
  SigninSessions* signins() const { return signins_.get(); }

  // --- authorization sessions, sign-in and approval ---
  Result<AuthorizeResult> CreateOAuthSession(const std::string& clientID, const std::string& redirectURI,
                                             const std::string& scope, const std::string& state,
                                             const std::string& codeChallenge, const std::string& codeChallengeMethod,
                                             const AuthorizeExtras& extras = {});
  Result<OAuthSession> GetOAuthSession(const std::string& token);
  // The same, refusing (ErrInvalidGrant) a session whose client is no longer
  // active: what the sign-in page is shown.
  Result<OAuthSession> GetActiveOAuthSession(const std::string& token);
  // Sign-in and attachment end either approved (RedirectURL) or waiting for
  // the user's choice (ApprovalToken, which only the caller receives and
  // SessionApprove requires).
  // An account with a second factor gets neither after its password, but
  // a second step (SecondStep): its token, which only the caller receives,
  // the factors it may use, and whether it must first enrol one (policy).
  struct SecondStep {
    std::string Token;
    std::vector<std::string> Methods;  // "totp", "recovery_code", "passkey"
    bool Enrol = false;
  };
  struct SignInResult {
    std::string RedirectURL;
    std::string ApprovalToken;
    std::optional<SecondStep> Step;
    // After a recovery code: how many are left. After enrolling at sign-in:
    // the new recovery codes, shown this once.
    std::optional<int> RecoveryCodesLeft;
    std::vector<std::string> RecoveryCodes;
    // The cookie of the sign-in session a finished sign-in started; empty
    // when none was started.
    std::string SigninToken;
  };
  // A sign-in that ends (here, or after its second step) also starts a new
  // sign-in session for the browser, ending the one its cookie named.
  Result<SignInResult> SessionLogin(const std::string& token, const std::string& email, const std::string& password,
                                    const Browser& browser = {});
  // Goes on as the user of the browser's sign-in session: ErrAccessDenied
  // when it has none the request may use (none live, prompt=login, max_age
  // passed, another user than the id_token_hint's).
  Result<SignInResult> SessionContinue(const std::string& token, const std::string& signinToken);
  // "Not you?": ends the browser's sign-in session and takes its user off
  // the authorization session, whose approval token stops working.
  // ErrInvalidGrant when the authorization session is gone.
  [[nodiscard]] Error SessionSignOut(const std::string& token, const std::string& signinToken);
  // What the front-end's error page names: an active client's name and
  // start page (the origin of its first web redirect address, empty without
  // one); ErrNotFound (models) for no active client of that identifier.
  struct ClientPage {
    std::string Name;
    std::string Home;
  };
  Result<ClientPage> GetClientPage(const std::string& clientID);
  // What the sign-in page is shown: the session and, when the browser's
  // sign-in session may be used for it, who is signed in and whether
  // /oauth/authorize already chose that account.
  struct SessionPage {
    OAuthSession Session;
    std::optional<models::User> SignedIn;
    bool AccountChosen = false;
  };
  Result<SessionPage> GetSessionPage(const std::string& token, const std::string& signinToken);
  // The account of the browser's live sign-in session; nullopt without one.
  Result<std::optional<models::User>> SignedInUser(const std::string& signinToken);
  // Only access tokens of trusted clients attach; others are ErrAccessDenied.
  Result<SignInResult> SessionAttach(const std::string& sessionToken, const std::string& accessToken);
  // ErrInvalidGrant unless the session has a user and approvalToken is the one
  // its latest sign-in answered.
  Result<std::string> SessionApprove(const std::string& token, const std::string& approvalToken);
  bool HasUserConsent(const UUID& userId, const UUID& clientId, const models::ScopeList& scopes);

  // --- the second step of a sign-in ---
  // What proves the second factor: one of a code, a recovery code or a
  // passkey's assertion.
  struct SecondFactorProof {
    std::string Code;
    std::string RecoveryCode;
    std::optional<PasskeyAssertion> Passkey;
  };
  // Ends the second step of stepToken on the session: as SessionLogin ends
  // without one. ErrInvalidGrant for an unknown, expired or spent step (or
  // session); ErrAccessDenied for a wrong proof (the step allows
  // kSecondStepAttempts); TooManyAttempts while the account's sign-in limit
  // holds.
  Result<SignInResult> SessionSecondFactor(const std::string& sessionToken, const std::string& stepToken,
                                           const SecondFactorProof& proof, const Browser& browser = {});
  // Options for the step's passkey (the account's passkeys listed).
  Result<PasskeyOptions> SessionSecondFactorPasskeyOptions(const std::string& sessionToken,
                                                           const std::string& stepToken);
  // An enrolling step's authenticator app: its secret, waiting for the code
  // that SessionSecondFactor takes.
  Result<SecondFactors::TOTPEnrolment> SessionEnrolTOTP(const std::string& sessionToken, const std::string& stepToken);
  // Passwordless sign-in with a discoverable passkey that verifies the user.
  Result<PasskeyOptions> SessionPasskeyOptions(const std::string& sessionToken);
  Result<SignInResult> SessionPasskeyLogin(const std::string& sessionToken, const PasskeyAssertion& assertion,
                                           const Browser& browser = {});
  // Whether the account has a second factor: false when it cannot be told
  // (or the service keeps none).
  bool HasSecondFactor(const UUID& userID);

  // --- clients and tokens ---
  Result<models::OAuthClient> AuthenticateClient(const ClientAuth& auth);
  Result<TokenPair> ExchangeCode(const ClientAuth& auth, const std::string& code, const std::string& redirectURI,
                                 const std::string& codeVerifier);
  Result<TokenPair> ExchangeRefreshToken(const ClientAuth& auth, const std::string& rawToken);
  // The client credentials grant: an access token for the client itself,
  // without a user and without a refresh token, for scopes of its own that
  // need no user (all of those when scope is empty). ErrUnauthorizedClient
  // for a client without the grant type or without credentials to prove,
  // ErrScopeNotAllowed for any other scope.
  Result<TokenPair> ClientCredentials(const ClientAuth& auth, const std::string& scope);
  // Revokes a refresh token (and with it its whole family, access tokens
  // included) or an access token of the authenticated client; tokenTypeHint
  // "access_token" looks for an access token first. ErrInvalidClient for
  // wrong client credentials; models::Internal when a store failed, so the
  // token may still exist and the client should retry; no error otherwise
  // (also for an unknown token or one of another client).
  [[nodiscard]] Error RevokeToken(const ClientAuth& auth, const std::string& rawToken,
                                  const std::string& tokenTypeHint = "");
  // ErrUnauthorized for a token that is unknown, expired or unreadable;
  // models::ErrUnavailable when the token store cannot be asked.
  Result<TokenInfo> ValidateAccessToken(const std::string& token);
  // The UserInfo answer for an access token: "sub" and the claims of its
  // scopes. models::ErrUnauthorized for a token that is not valid (or whose
  // account is gone), models::ErrInsufficientScope without openid,
  // models::ErrInternal when the account could not be read.
  Result<boost::json::object> UserInfo(const std::string& accessToken);

  // --- signing out ---
  // Checks a sign-out request before anything ends: the hint (an ID token of
  // this service), the client, and the address to go back to, which must be
  // registered for signing out. LogoutRefusal for a request that cannot be
  // followed, models::Internal when a store fails.
  Result<LogoutTarget> CheckLogout(const LogoutRequest& request);
  // Ends the sign-in session of the browser's cookie (signinToken) and every
  // token family issued under it except those granted offline_access, and
  // tells each client with a back-channel logout address, through the
  // outbox. No session to end is no error. With hint, only a session of the
  // hint's user ends: false, with nothing changed, for another one.
  Result<bool> EndSignin(const std::string& signinToken, const std::optional<IDTokenHint>& hint);

  // --- accounts ---
  Result<models::User> GetUserByID(const UUID& id);
  // create, when given, stores the new account in place of CreateUser (a
  // registration that also sends a verification mail).
  Result<models::User> Register(const models::UserRegisterInput& input,
                                const std::function<Result<models::User>(const models::User&)>& create = nullptr);
  Result<models::User> UpdateProfile(const UUID& userID, const models::UserUpdateInput& input);
  // accessToken is the bearer token as presented; its entry is removed too.
  [[nodiscard]] Error DeleteProfile(const UUID& userID, const std::string& accessToken);

  // --- operator accounts; actor names who asks, for the audit line ---
  // The account's input is checked by the registration rules (ErrBadRequest
  // with the rule's text); ErrAlreadyExists for a taken e-mail.
  Result<models::User> CreateAccount(std::string_view actor, const models::AccountInput& input);
  // ErrNotFound when no account has the e-mail.
  Result<UUID> SetUserAdmin(std::string_view actor, const std::string& email, bool isAdmin);
  // Gives the account a new password (the registration rules apply:
  // ErrBadRequest with the rule's text); ErrNotFound when no account has the
  // e-mail.
  Result<UUID> SetUserPassword(std::string_view actor, const std::string& email, const std::string& password);
  // Removes the account's second factors (after an identity check done
  // elsewhere), mailing the account when mail is set up; ErrNotFound when no
  // account has the e-mail.
  struct SecondFactorReset {
    UUID UserID{};
    SecondFactors::Reset Done;
  };
  Result<SecondFactorReset> ResetSecondFactor(std::string_view actor, const std::string& email);

  // --- client administration ---
  // Lookups see inactive clients too. Bad values are ErrBadRequest with a
  // message that names the field and the value; an unknown client is
  // ErrNotFound, an existing identifier ErrAlreadyExists, and a store failure
  // ErrInternal with the failure as its cause.
  Result<models::StoreList<models::OAuthClient>> ListClients();
  Result<models::OAuthClient> GetClient(const std::string& clientID);
  Result<CreatedClient> CreateClient(std::string_view actor, const models::ClientCreateInput& input);
  Result<models::OAuthClient> UpdateClient(std::string_view actor, const std::string& clientID,
                                           const models::ClientUpdateInput& input);
  // Removes the client with its codes, refresh tokens, consents and the
  // access tokens in Redis. The client is deactivated first, so when the
  // Redis clean-up fails it stays refused and the call can be repeated.
  [[nodiscard]] Error DeleteClient(std::string_view actor, const std::string& clientID);
  // A fresh secret in the clear; the old one stops working at once.
  Result<std::string> RotateClientSecret(std::string_view actor, const std::string& clientID);

  // Ends every access token the user holds at the clients (their token
  // sets), in one step; how many.
  Result<long long> EndUserAccessTokens(const UUID& userID, const std::vector<UUID>& clientIDs);
  // --- the device authorization grant ---
  // A device asks for authorization for scope: ErrUnauthorizedClient for a
  // client without the device grant type, ErrScopeNotAllowed for a scope it
  // was not registered with.
  Result<DeviceAuthorization> StartDeviceAuthorization(const ClientAuth& auth, const std::string& scope);
  // The waiting request of a user code (letters in any case, dashes and
  // spaces ignored); ErrNotFound when none waits under it.
  Result<DeviceRequest> GetDeviceRequest(const std::string& userCode);
  // The user signs in on the device page and allows or denies the request:
  // ErrAccessDenied for wrong credentials, ErrSecondFactorNeeded for an
  // account with a second factor whose secondCode (an authenticator-app or
  // recovery code) is missing or wrong, or that must enrol one first;
  // ErrNotFound when no request waits under the code (or it was decided
  // already).
  [[nodiscard]] Error DecideDeviceRequest(const std::string& userCode, const std::string& email,
                                          const std::string& password, const std::string& secondCode, bool allow);
  // The same decision for the user of the browser's live sign-in session
  // (started after any second factor, so none is asked again):
  // ErrLoginRequired when signinToken names no live session.
  [[nodiscard]] Error DecideDeviceRequestAsSignedIn(const std::string& userCode, const std::string& signinToken,
                                                    bool allow);
  // The device's poll: a token pair once the user allowed, exactly once;
  // until then ErrAuthorizationPending or ErrSlowDown, ErrDeviceAccessDenied
  // when the user refused, ErrExpiredToken after the code's lifetime.
  Result<TokenPair> ExchangeDeviceCode(const ClientAuth& auth, const std::string& deviceCode);

  // --- clients that register themselves ---
  // The answer to a registration: the client's metadata with client_id,
  // client_secret (when it has one: the only time it is shown),
  // registration_access_token (likewise) and registration_client_uri.
  // RegistrationError for metadata the service refuses. initialToken, when
  // given, is spent once the metadata checked out
  // (ErrInvalidRegistrationToken when it has no use left).
  Result<boost::json::object> RegisterClient(const boost::json::object& metadata,
                                             const std::optional<std::string>& initialToken = std::nullopt);
  // A registered client's own view and changes, with its registration access
  // token; ErrInvalidRegistrationToken for a wrong token or an unknown client.
  // An update replaces the metadata (what it leaves out takes its default).
  Result<boost::json::object> ReadRegistration(const std::string& clientID, const std::string& token);
  Result<boost::json::object> UpdateRegistration(const std::string& clientID, const std::string& token,
                                                 const boost::json::object& metadata);
  [[nodiscard]] Error DeleteRegistration(const std::string& clientID, const std::string& token);
  // An initial access token for registration, good for uses registrations
  // (any number without) until ttl has passed (for good without); stored
  // only as its digest.
  Result<std::string> CreateRegistrationToken(std::string_view actor, std::optional<int> uses,
                                              std::optional<std::chrono::nanoseconds> ttl);
  // Takes one use of an initial access token; ErrInvalidRegistrationToken
  // when it is unknown, used up or expired.
  [[nodiscard]] Error SpendRegistrationToken(const std::string& token);

  // --- consents ---
  Result<models::StoreList<models::UserConsent>> GetUserConsents(const UUID& userID);
  [[nodiscard]] Error RevokeConsent(const UUID& userID, const std::string& clientID);

  // --- positions and permissions ---
  Result<models::StoreList<models::Permission>> GetAllPermissions();
  // The changes write an audit line naming actor (adminID for an assignment).
  [[nodiscard]] Error CreatePermission(std::string_view actor, const std::string& code,
                                       const std::optional<std::string>& description);
  [[nodiscard]] Error UpdatePermission(std::string_view actor, const std::string& code,
                                       const std::optional<std::string>& description);
  [[nodiscard]] Error DeletePermission(std::string_view actor, const std::string& code);
  Result<models::StoreList<models::PositionLocalized>> GetAllPositions(const std::string& locale);
  [[nodiscard]] Error UpsertPositionForLocale(std::string_view actor, const std::string& code,
                                              const std::string& locale, const std::string& name,
                                              const std::optional<std::string>& description);
  [[nodiscard]] Error DeletePosition(std::string_view actor, const std::string& code);
  [[nodiscard]] Error AddPermissionToPosition(std::string_view actor, const std::string& positionCode,
                                              const std::string& permissionCode);
  [[nodiscard]] Error RemovePermissionFromPosition(std::string_view actor, const std::string& positionCode,
                                                   const std::string& permissionCode);
  [[nodiscard]] Error AssignPosition(const UUID& adminID, const UUID& targetUserID,
                                     const models::AssignPositionInput& input);
  [[nodiscard]] Error RevokePosition(std::string_view actor, const UUID& targetUserID, const std::string& positionCode);
  // The introspection answer for token to the client that auth names.
  // ErrInvalidClient when that client does not authenticate, is public, or
  // (registered without a method) did not use HTTP Basic credentials.
  Result<IntrospectResponse> Introspect(const ClientAuth& auth, const std::string& token);
  Result<models::StoreList<models::PositionLocalized>> GetUserPositions(const UUID& userID, const std::string& locale);

 private:
  // What a new pair takes the place of: the code it is exchanged for or the
  // refresh token it rotates.
  enum class Replaces { kCode, kRefreshToken };
  // Shared by the code and refresh exchanges. The access token is stored
  // first; the spending of what it replaces (credential, the row replacedID)
  // and the new refresh token are then committed together, and the access
  // token is removed again when that fails. So either the caller gets the
  // pair or nothing was spent. ErrInvalidGrant when a concurrent exchange
  // spent it first. idToken, when given, is signed into the pair. When the
  // commit's outcome cannot be learnt, the pair is kept for the credential's
  // next use (keepUndecided) and the answer is models::ErrUnavailable.
  Result<TokenPair> issuePair(const models::User& user, const UUID& clientID, const models::ScopeList& scopes,
                              const UUID& grantID, Replaces replaces, const UUID& replacedID,
                              const std::string& credential, std::optional<IDTokens::Draft> idToken);
  // The device page's second step for an account with a second factor.
  [[nodiscard]] Error checkSecondFactor(const models::User& user, const std::string& code);
  // Issues the pair that spends a code row which passed its flow's checks
  // (the code flow's, or the device grant's); a concurrent exchange that
  // spent it first is a replay and ends its family. credential is what the
  // client presented; grant labels the issue count.
  Result<TokenPair> issueForCode(const models::OAuthClient& client, const models::AuthorizationCodeRow& row,
                                 const models::User& user, const std::string& credential, const char* grant);
  // The checks and the storing of a new client; registration and
  // registrationTokenHash are a self-registered client's.
  Result<CreatedClient> createClient(std::string_view actor, const models::ClientCreateInput& input,
                                     const std::string& registration = "",
                                     const std::string& registrationTokenHash = "");
  // A client that registered itself, by its registration access token.
  Result<models::OAuthClient> registeredClient(const std::string& clientID, const std::string& token);
  std::string registrationURI(const std::string& clientID) const;
  boost::json::object registrationJSON(const models::OAuthClient& client) const;
  // Client authentication by the client's registered method. Wrong
  // credentials are ErrInvalidClient; a store failure comes back as it came
  // (authenticateOrStoreFailure: as models::Internal), so the grant and
  // revocation endpoints can tell the client to retry.
  // read, when given, reads the client row of an identifier in place of
  // the repository's own read: a route that reads the client together with
  // its own rows.
  Result<models::OAuthClient> authenticate(const ClientAuth& auth, const ClientRead& read = {});
  Result<models::OAuthClient> authenticateOrStoreFailure(const ClientAuth& auth, const ClientRead& read = {});
  Result<models::OAuthClient> authenticateOnce(const ClientAuth& auth, const std::string& clientID,
                                               const std::string& secret, const ClientRead& read);
  // Verifies the client's assertion and records its jti, so it is taken once.
  [[nodiscard]] Error spendAssertion(const models::OAuthClient& client, const ClientAuth& auth);
  // The introspection answer of a client's own token, given the identifier
  // of its client; inactive without one (the client is no longer active).
  IntrospectResponse introspectClientToken(const TokenInfo& info, const std::optional<std::string>& clientID);
  // Keeps, for a short while, a pair whose exchange is undecided, sealed
  // under a key that only the replaced credential gives.
  void keepUndecided(const std::string& credential, const repositories::PendingSpend& pending, const TokenPair& pair,
                     const UUID& clientID, const UUID& grantID);
  // Settles an earlier undecided exchange of credential by client: the
  // kept pair, handed out once, when that exchange committed; nullopt when
  // there is none or it rolled back (then the credential is unspent and the
  // exchange goes on as usual); models::ErrUnavailable while it is still
  // undecided. settleUndecided reads what was kept, settleKept is given it.
  Result<std::optional<TokenPair>> settleUndecided(const std::string& credential, const models::OAuthClient& client);
  Result<std::optional<TokenPair>> settleKept(const std::string& credential, const std::string& value,
                                              const UUID& clientID);
  // Records that the user's consent to the client was used, off the
  // request's path.
  void touchConsent(const UUID& userID, const UUID& clientID);
  // A refresh token presented after its rotation: ends its family unless the
  // rotation lies within RefreshReuseGrace.
  void refreshTokenReused(const models::RefreshTokenRow& row, Time spentAt);
  // Ends a token family: its unspent refresh tokens and all its access
  // tokens. One log line (reason, client, user) when anything was ended.
  void endGrant(const UUID& grantID, const UUID& userID, const UUID& clientID, std::string_view reason);
  // Deletes the access tokens of a family; how many it deleted.
  Result<long long> endFamilyAccessTokens(const UUID& grantID, const UUID& userID, const UUID& clientID);
  // Revocation of one kind of token: false when rawToken is no such token.
  Result<bool> revokeRefreshToken(const models::OAuthClient& client, const std::string& rawToken);
  Result<bool> revokeAccessToken(const models::OAuthClient& client, const std::string& rawToken);
  // Rewrites a session that must still exist, restarting its lifetime:
  // ErrInvalidGrant when it is gone (expired, or spent by an approval).
  [[nodiscard]] Error updateSession(const std::string& token, const OAuthSession& session);
  // An openid authorization request: its failures after the client and the
  // redirect address checked out are AuthorizeRedirectErrors.
  Result<AuthorizeResult> createOpenIDSession(const std::string& clientID, const std::string& redirectURI,
                                              models::ScopeList scopes, const std::string& state,
                                              const std::string& codeChallenge, const std::string& codeChallengeMethod,
                                              const AuthorizeExtras& extras);
  // The session of a checked authorization request, not stored yet.
  static OAuthSession newSession(const models::OAuthClient& client, const std::string& redirectURI,
                                 models::ScopeList scopes, const std::string& state, const std::string& codeChallenge);
  // Stores it; its token.
  Result<std::string> storeNewSession(const models::OAuthClient& client, OAuthSession session);
  // A checked request, with the browser's sign-in session when it may be
  // used: straight back to the client with a code when no page is needed,
  // else the page. prompt=none turns every page into its error.
  Result<AuthorizeResult> authorizeWith(const models::OAuthClient& client, OAuthSession session,
                                        const std::string& signinToken, bool promptNone, bool showPage);
  // The browser's live sign-in session when the authorization session's
  // rules let it stand in for a password; nullopt otherwise.
  Result<std::optional<SigninSession>> usableSignin(const OAuthSession& session, const std::string& signinToken);
  // A device request decided by the user signIn answers (it fails for a
  // user who did not sign in).
  Error decideDevice(const std::string& userCode, bool allow, const std::function<Result<UUID>()>& signIn);
  // Whether the client may have the session's scopes without asking.
  bool consentStanding(const models::OAuthClient& client, const OAuthSession& session);
  // Issues the code of a signed-in session that needs no page: the code,
  // the consent record, the address back to the client.
  Result<std::string> issueCode(const models::OAuthClient& client, const OAuthSession& session);
  // What follows a stored code: the consent record and the address back.
  Result<std::string> codeIssued(const models::OAuthClient& client, const OAuthSession& session,
                                 const std::string& code);
  // For an openid session the sign-in behind the code is recorded with it.
  Result<std::string> createAuthCode(const UUID& clientID, const OAuthSession& session);
  // What the ID token of a pair needs, read before the pair is issued; none
  // without the openid scope.
  Result<std::optional<IDTokens::Draft>> draftIDToken(const UUID& grant, const models::User& user,
                                                      const models::OAuthClient& client,
                                                      const models::ScopeList& scopes, bool withNonce);
  // Deletes the access-token entries of token sets and the sets, in one
  // step; how many entries it deleted.
  Result<long long> revokeTokenSets(const std::vector<std::string>& setKeys);
  // Ends everything issued to a client: its codes and refresh tokens in
  // PostgreSQL, its access tokens in Redis. One log line with the counts.
  [[nodiscard]] Error endClientTokens(const models::OAuthClient& client);
  // Deletes every access token and session of a client through its index,
  // and the index; how many access tokens it deleted.
  Result<long long> endClientAccessTokens(const UUID& clientID);
  // After the right password: the second step when the account has a
  // factor (or must enrol one), otherwise the end of the sign-in.
  Result<SignInResult> afterPassword(const std::string& token, OAuthSession session, const models::User& user,
                                     const Browser& browser);
  // The sign-in is done: the session gets its user and how they proved who
  // they are, the browser a new sign-in session, and the approval decision
  // follows.
  Result<SignInResult> completeSignIn(const std::string& token, OAuthSession session, const UUID& userID,
                                      std::vector<std::string> amr, const Browser& browser);
  // The approval decision that ends sign-in and attachment.
  Result<SignInResult> approveIfAllowed(const std::string& token, OAuthSession session);
  // The active client of a session, the very row that started it;
  // ErrInvalidClient otherwise.
  Result<models::OAuthClient> sessionClient(const OAuthSession& session);
  // Issues the code for a signed-in session and ends the session.
  Result<std::string> approve(const std::string& token, const OAuthSession& session);

  std::shared_ptr<repositories::UserRepo> users_;
  std::shared_ptr<repositories::OAuthRepo> oauth_;
  std::shared_ptr<repositories::PositionRepo> positions_;
  std::shared_ptr<db::RedisClient> redis_;
  TokenConfig tokens_;
  std::shared_ptr<ClientAuthCache> clientAuth_;
  std::shared_ptr<IDTokens> idTokens_;
  std::shared_ptr<SigninSessions> signins_;
  std::shared_ptr<SecondFactors> factors_;
  std::shared_ptr<RateLimiter> limiter_;
  std::shared_ptr<Outbox> outbox_;
  // Its own registry when none was given, so that counting needs no checks.
  std::shared_ptr<metrics::Registry> metrics_;
  metrics::Family<metrics::Counter>& tokensIssued_;   // by grant
  metrics::Family<metrics::Counter>& spendRefusals_;  // by credential
  // Last, so that it goes first and writes what it holds while the stores
  // are there.
  std::unique_ptr<ConsentTouches> consentTouches_;
};

// Redis keys. Bearer credentials appear only as their SHA-256 digests.
std::string AccessTokenKey(const std::string& token);           // "access_token:" + sha256Hex(token)
std::string SessionKey(const std::string& token);               // "oauth_session:" + sha256Hex(token)
std::string TokenSetKey(const UUID& user, const UUID& client);  // "user_client_tokens:%s:%s"
std::string GrantTokenSetKey(const UUID& grant);                // "grant_tokens:%s"
// The index of what Redis holds for a client: the keys of its users' token
// sets and of its authorization sessions, one member each.
std::string ClientIndexKey(const UUID& client);  // "client_index:%s"
// The commands that list key in the client's index. The index lives as long
// as its longest-lived member: a member never shortens its life.
std::vector<std::vector<std::string>> ClientIndexCommands(const UUID& client, const std::string& key,
                                                          std::chrono::milliseconds ttl);
// "client_assertion:" + sha256Hex(client row + ":" + jti): a client
// assertion already taken, kept until it expires.
std::string ClientAssertionKey(const UUID& client, std::string_view jti);
// "signin_step:" + sha256Hex(step token): a sign-in waiting for its second
// factor.
std::string SecondStepKey(const std::string& stepToken);
inline constexpr std::chrono::seconds kSecondStepTTL{300};
inline constexpr int kSecondStepAttempts = 5;

// A refusal because the account's sign-in limit holds; RetryAfter says how
// long it lasts.
class TooManyAttempts final : public ErrorObject {
 public:
  explicit TooManyAttempts(std::chrono::seconds retryAfter) : retryAfter_(retryAfter) {}
  std::string Text() const override { return "too many sign-in attempts"; }
  std::chrono::seconds RetryAfter() const { return retryAfter_; }

 private:
  std::chrono::seconds retryAfter_;
};

// "undecided_exchange:" + sha256Hex(credential): the pair of an exchange of
// credential whose outcome was unknown.
std::string UndecidedExchangeKey(const std::string& credential);

}  // namespace latchkey::services
