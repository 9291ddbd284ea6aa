// Authorization sessions, sign-in, attachment, approval and authorization
// codes.
#include <map>
#include <unordered_set>
#include <vector>

#include <boost/url.hpp>

#include "models/api_error.h"
#include "services/helpers.h"
#include "services/service.h"
#include "util/form_encoding.h"
#include "util/time.h"

namespace latchkey::services {

namespace {

// Names sort in ascending byte order (std::string compares as unsigned
// bytes); the values of one name keep their order.
using QueryMap = std::map<std::string, std::vector<std::string>>;

// Members that do not decode, or that use ';' as a separator, are dropped.
QueryMap parseQuery(std::string_view query) {
  QueryMap m;
  for (auto& [key, value] : ParseURLEncoded(query)) m[std::move(key)].push_back(std::move(value));
  return m;
}

std::string encodeQuery(const QueryMap& m) {
  std::string out;
  for (const auto& [name, values] : m) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      AppendFormEscaped(name, out);
      out.push_back('=');
      AppendFormEscaped(v, out);
    }
  }
  return out;
}

// The client's redirect address with the members set (one with an empty
// value is left out); nullopt when the address does not parse. The query is
// taken apart by hand so that a member with a broken escape is dropped
// instead of making the whole address unusable; everything around it must
// parse as a URL and is written back as it was.
std::optional<std::string> buildRedirect(const std::string& redirectURI,
                                         std::initializer_list<std::pair<std::string_view, std::string_view>> set) {
  std::string_view address(redirectURI);
  std::size_t hash = address.find('#');
  std::string_view beforeFragment = address.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : address.substr(hash);
  std::size_t question = beforeFragment.find('?');
  std::string_view base = beforeFragment.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : beforeFragment.substr(question + 1);

  std::string outside(base);
  outside += fragment;
  if (!boost::urls::parse_uri_reference(outside)) return std::nullopt;

  QueryMap members = parseQuery(query);
  for (const auto& [name, value] : set) {
    if (!value.empty()) members[std::string(name)] = {std::string(value)};
  }
  std::string out(base);
  out += '?';
  out += encodeQuery(members);
  out += fragment;
  return out;
}

// What the client is told, in error_description, for each failure an
// openid request is sent back with.
std::string_view describe(const Error& err) {
  if (err == ErrInvalidScope) return "The scope asks for more than the client may have";
  if (err == ErrRequestNotSupported) return "Request objects are not supported";
  if (err == ErrRequestURINotSupported) return "request_uri is not supported";
  if (err == ErrLoginRequired) return "The user must sign in";
  if (err == ErrConsentRequired) return "The user must give consent";
  return "Invalid request parameters";
}

struct Prompt {
  bool none = false;
  bool login = false;
  bool consent = false;
  bool selectAccount = false;
  bool malformed = false;  // none with other values
};

// Values the service does not know are left alone.
Prompt parsePrompt(std::string_view prompt) {
  Prompt p;
  bool other = false;
  for (const auto& value : parseScopes(prompt).value_or(std::vector<std::string>{})) {
    if (value == "none") {
      p.none = true;
      continue;
    }
    other = true;
    if (value == "login") p.login = true;
    if (value == "consent") p.consent = true;
    if (value == "select_account") p.selectAccount = true;
  }
  p.malformed = p.none && other;
  return p;
}

// max_age: a whole number of seconds, not negative.
std::optional<std::int64_t> parseMaxAge(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  return value;
}

// Whether the request asks for more than a password (acr_values=mfa).
bool asksForMFA(const AuthorizeExtras& extras) {
  for (const auto& value : parseScopes(extras.AcrValues).value_or(std::vector<std::string>{})) {
    if (value == "mfa") return true;
  }
  return false;
}

// SET of the session with its lifetime and the condition (NX or XX): whether
// it was written.
Result<bool> saveSessionIf(db::RedisClient& redis, const std::string& token, const OAuthSession& session,
                           const char* condition) {
  ASSIGN_OR_RETURN(db::RedisReply reply, redis.Do({"SET", SessionKey(token), EncodeSession(session), "EX",
                                                   std::to_string(kOAuthSessionTTL.count()), condition}));
  return reply.type != db::RedisReply::Type::kNil;
}

}  // namespace

Result<AuthorizeResult> Service::CreateOAuthSession(const std::string& clientID, const std::string& redirectURI,
                                                    const std::string& scope, const std::string& state,
                                                    const std::string& codeChallenge,
                                                    const std::string& codeChallengeMethod,
                                                    const AuthorizeExtras& extras) {
  models::ScopeList scopes = parseScopes(scope);
  if (WantsOpenID(scopes)) {
    return createOpenIDSession(clientID, redirectURI, std::move(scopes), state, codeChallenge, codeChallengeMethod,
                               extras);
  }
  if (clientID.empty() || redirectURI.empty() || codeChallenge.empty() ||
      (!codeChallengeMethod.empty() && codeChallengeMethod != "S256")) {
    return Fail(ErrInvalidRequest);
  }
  auto client = oauth_->GetOAuthClientByClientID(clientID);
  if (!client) return Fail(ErrUnauthorizedClient);
  if (!redirectURIMatches(client->RedirectURIs, redirectURI)) return Fail(ErrInvalidRequest);
  if (scopes && !scopes->empty() && !ScopesAllowed(client->Scopes, scopes)) return Fail(ErrInvalidRequest);
  // Request objects are not understood; ignoring one would ignore what it
  // asks for.
  if (extras.Request) return Fail(ErrRequestNotSupported);
  if (extras.RequestURI) return Fail(ErrRequestURINotSupported);
  OAuthSession session = newSession(*client, redirectURI, std::move(scopes), state, codeChallenge);
  session.RequireMFA = asksForMFA(extras);
  return authorizeWith(*client, std::move(session), extras.SigninToken, false, false);
}

Result<AuthorizeResult> Service::createOpenIDSession(const std::string& clientID, const std::string& redirectURI,
                                                     models::ScopeList scopes, const std::string& state,
                                                     const std::string& codeChallenge,
                                                     const std::string& codeChallengeMethod,
                                                     const AuthorizeExtras& extras) {
  // Until the client and its redirect address are known good, nothing may
  // go to the address: the answer is the plain error.
  if (!idTokens_) return Fail(ErrInvalidScope);
  if (clientID.empty() || redirectURI.empty()) return Fail(ErrInvalidRequest);
  auto client = oauth_->GetOAuthClientByClientID(clientID);
  if (!client) return Fail(ErrUnauthorizedClient);
  if (!redirectURIMatches(client->RedirectURIs, redirectURI)) return Fail(ErrInvalidRequest);
  auto back = [&](const Error& err) -> Failure {
    auto location =
        buildRedirect(redirectURI, {{"error", ErrorText(err)}, {"error_description", describe(err)}, {"state", state}});
    if (!location) return Fail(err);
    return Fail(std::make_shared<AuthorizeRedirectError>(err, std::move(*location)));
  };
  if (extras.Request) return back(ErrRequestNotSupported);
  if (extras.RequestURI) return back(ErrRequestURINotSupported);
  if (codeChallenge.empty() || (!codeChallengeMethod.empty() && codeChallengeMethod != "S256")) {
    return back(ErrInvalidRequest);
  }
  if (!ScopesAllowed(client->Scopes, scopes)) return back(ErrInvalidScope);
  const Prompt prompt = parsePrompt(extras.Prompt);
  if (prompt.malformed) return back(ErrInvalidRequest);
  OAuthSession session = newSession(*client, redirectURI, std::move(scopes), state, codeChallenge);
  session.Nonce = extras.Nonce;
  session.RequireMFA = asksForMFA(extras);
  session.PromptLogin = prompt.login;
  session.PromptConsent = prompt.consent;
  session.LoginHint = extras.LoginHint;
  session.UILocales = extras.UILocales;
  if (!extras.MaxAge.empty()) {
    session.MaxAge = parseMaxAge(extras.MaxAge);
    if (!session.MaxAge) return back(ErrInvalidRequest);
  }
  if (!extras.IDTokenHint.empty()) {
    // Only a token of ours names a user; expired ones still do.
    auto hint = idTokens_->ReadHint(extras.IDTokenHint);
    if (!hint) {
      if (Is(hint.error(), ErrInvalidIDToken)) return back(ErrInvalidRequest);
      return Fail(models::Internal(hint.error()));
    }
    session.HintSubject = std::move(hint->Subject);
  }
  auto result = authorizeWith(*client, std::move(session), extras.SigninToken, prompt.none,
                              prompt.login || prompt.consent || prompt.selectAccount);
  if (!result && (result.error() == ErrLoginRequired || result.error() == ErrConsentRequired)) {
    return back(result.error());
  }
  return result;
}

OAuthSession Service::newSession(const models::OAuthClient& client, const std::string& redirectURI,
                                 models::ScopeList scopes, const std::string& state, const std::string& codeChallenge) {
  OAuthSession session;
  session.ClientID = client.ClientID;
  session.ClientRecordID = client.ID;
  session.ClientName = client.Name;
  session.ClientRegistration = client.Registration;
  session.RedirectURI = redirectURI;
  session.Scopes = std::move(scopes);
  session.State = state;
  session.CodeChallenge = codeChallenge;
  session.CodeChallengeMethod = "S256";
  session.UserID = NilUUID();
  return session;
}

Result<std::string> Service::storeNewSession(const models::OAuthClient& client, OAuthSession session) {
  auto token = newOpaqueToken(24);
  if (!token) return Fail(models::Internal(token.error()));
  // Listed in the client's index, so that deactivating the client ends the
  // session too; one round trip with the session itself.
  const std::string key = SessionKey(*token);
  const auto ttl = std::chrono::duration_cast<std::chrono::milliseconds>(kOAuthSessionTTL);
  std::vector<std::vector<std::string>> commands = {
      {"SET", key, EncodeSession(session), "PX", std::to_string(ttl.count())}};
  for (auto& command : ClientIndexCommands(client.ID, key, ttl)) commands.push_back(std::move(command));
  auto written = redis_->Pipeline(commands);
  if (!written) return Fail(models::Internal(written.error()));
  if (written->front().type == db::RedisReply::Type::kError) {
    return Fail(models::Internal(NewError("store session: " + written->front().str)));
  }
  return std::move(*token);
}

Error Service::updateSession(const std::string& token, const OAuthSession& session) {
  // Only while the session exists, so that a sign-in finishing after an
  // approval spent the session cannot bring it back.
  ASSIGN_OR_RETURN(bool written, saveSessionIf(*redis_, token, session, "XX"));
  return written ? Ok() : ErrInvalidGrant;
}

Result<OAuthSession> Service::GetOAuthSession(const std::string& token) {
  auto value = redis_->Get(SessionKey(token));
  if (!value || !*value) return Fail(ErrInvalidGrant);
  std::optional<OAuthSession> session = DecodeSession(**value);
  if (!session) return Fail(ErrInvalidGrant);
  return std::move(*session);
}

Result<models::OAuthClient> Service::sessionClient(const OAuthSession& session) {
  auto client = oauth_->GetOAuthClientByClientID(session.ClientID);
  if (!client) return Fail(ErrInvalidClient);
  if (session.ClientRecordID != NilUUID() && client->ID != session.ClientRecordID) return Fail(ErrInvalidClient);
  return client;
}

Result<OAuthSession> Service::GetActiveOAuthSession(const std::string& token) {
  ASSIGN_OR_RETURN(OAuthSession session, GetOAuthSession(token));
  if (!sessionClient(session)) return Fail(ErrInvalidGrant);
  return session;
}

Result<Service::SignInResult> Service::SessionLogin(const std::string& token, const std::string& email,
                                                    const std::string& password, const Browser& browser) {
  ASSIGN_OR_RETURN(OAuthSession session, GetOAuthSession(token));
  auto user = users_->GetUserByEmail(email);
  if (!user) {
    (void)BcryptVerify(password, kDummyPasswordHash);
    return Fail(ErrAccessDenied);
  }
  if (!BcryptVerify(password, user->PasswordHash)) return Fail(ErrAccessDenied);
  return afterPassword(token, std::move(session), *user, browser);
}

Result<Service::SignInResult> Service::SessionAttach(const std::string& sessionToken, const std::string& accessToken) {
  auto info = ValidateAccessToken(accessToken);
  if (!info) return Fail(ErrAccessDenied);
  // Only a first-party application may vouch for the user: a token that a
  // third party holds must not let it sign the user in to its own request.
  // The lookup finds active clients only, so a token outlives neither the
  // deactivation nor the removal of its client.
  auto issuer = oauth_->GetOAuthClientByID(info->ClientID);
  if (!issuer || !issuer->Trusted) return Fail(ErrAccessDenied);
  ASSIGN_OR_RETURN(OAuthSession session, GetOAuthSession(sessionToken));
  session.UserID = info->UserID;
  session.AuthTime = Now();
  // An attached user signed in somewhere else, not in this browser.
  session.SigninSessionID = NilUUID();
  return approveIfAllowed(sessionToken, std::move(session));
}

Result<Service::SignInResult> Service::approveIfAllowed(const std::string& token, OAuthSession session) {
  ASSIGN_OR_RETURN(models::OAuthClient client, sessionClient(session));
  if (consentStanding(client, session)) {
    ASSIGN_OR_RETURN(std::string redirect, approve(token, session));
    return SignInResult{std::move(redirect), ""};
  }
  // Approval needs the user's own choice. The approval token goes only to the
  // page that signed the user in; the client that started the authorization
  // knows the session token but never this one. A new sign-in replaces it.
  auto approval = newOpaqueToken(32);
  if (!approval) return Fail(models::Internal(approval.error()));
  session.ApprovalHash = sha256Hex(*approval);
  if (Error err = updateSession(token, session)) {
    return Fail(err == ErrInvalidGrant ? ErrInvalidGrant : models::Internal(err));
  }
  return SignInResult{"", std::move(*approval)};
}

bool Service::HasUserConsent(const UUID& userId, const UUID& clientId, const models::ScopeList& scopes) {
  auto consents = oauth_->GetUserConsentsByClientID(userId, clientId);
  // Without a standing consent nothing is covered, not even a request without
  // scopes: a first authorization always asks the user.
  if (!consents || !*consents || (*consents)->empty()) return false;
  std::unordered_set<std::string> granted;
  for (const auto& c : **consents) {
    if (c.Scopes) granted.insert(c.Scopes->begin(), c.Scopes->end());
  }
  if (!scopes) return true;
  for (const auto& s : *scopes) {
    if (!granted.contains(s)) return false;
  }
  return true;
}

Result<std::string> Service::SessionApprove(const std::string& token, const std::string& approvalToken) {
  ASSIGN_OR_RETURN(OAuthSession session, GetOAuthSession(token));
  if (session.UserID == NilUUID()) return Fail(ErrInvalidGrant);
  if (session.ApprovalHash.empty() || !ConstantTimeEquals(sha256Hex(approvalToken), session.ApprovalHash)) {
    return Fail(ErrInvalidGrant);
  }
  return approve(token, session);
}

Result<std::string> Service::approve(const std::string& token, const OAuthSession& session) {
  ASSIGN_OR_RETURN(models::OAuthClient client, sessionClient(session));
  // The session is spent once: of concurrent approvals and sign-ins, only
  // the one whose deletion removed it issues a code. When the code cannot
  // be stored, the session is put back for another try.
  auto claimed = redis_->Del({SessionKey(token)});
  if (!claimed) return Fail(models::Internal(claimed.error()));
  if (*claimed != 1) return Fail(ErrInvalidGrant);
  auto code = createAuthCode(client.ID, session);
  if (!code) {
    (void)saveSessionIf(*redis_, token, session, "NX");
    return Fail(code.error());
  }
  return codeIssued(client, session, *code);
}

Result<std::string> Service::issueCode(const models::OAuthClient& client, const OAuthSession& session) {
  ASSIGN_OR_RETURN(std::string code, createAuthCode(client.ID, session));
  return codeIssued(client, session, code);
}

Result<std::string> Service::codeIssued(const models::OAuthClient& client, const OAuthSession& session,
                                        const std::string& code) {
  (void)oauth_->RecordUserConsent(session.UserID, client.ID, session.Scopes);
  std::optional<std::string> redirect = buildRedirect(session.RedirectURI, {{"code", code}, {"state", session.State}});
  if (!redirect) return Fail(models::Internal(NewError("the redirect address cannot carry the code")));
  return std::move(*redirect);
}

Result<std::string> Service::createAuthCode(const UUID& clientID, const OAuthSession& session) {
  auto code = newOpaqueToken(32);
  if (!code) return Fail(models::Internal(code.error()));
  Time now = Now();
  models::AuthorizationCodeRow row;
  row.CodeHash = sha256Hex(*code);
  row.UserID = session.UserID;
  row.ClientID = clientID;
  row.RedirectURI = session.RedirectURI;
  row.Scopes = models::EncodeScopes(session.Scopes);
  row.CodeChallenge = session.CodeChallenge;
  row.CodeChallengeMethod = "S256";
  row.ExpiresAt = now + kAuthCodeTTL;
  row.CreatedAt = now;
  auto stored = oauth_->CreateAuthorizationCode(row);
  if (!stored) return Fail(models::Internal(stored.error()));
  // A code whose sign-in is not on record is never handed out: its exchange
  // could make no ID token, and the end of its sign-in session could not
  // find its family.
  const bool underSignin = session.SigninSessionID != NilUUID();
  if (idTokens_ && (WantsOpenID(session.Scopes) || underSignin)) {
    if (Error err = idTokens_->RecordGrant(stored->GrantID, session.AuthTime.value_or(now), session.Nonce, session.Amr,
                                           underSignin ? std::optional<UUID>(session.SigninSessionID) : std::nullopt)) {
      return Fail(models::Internal(err));
    }
  }
  return std::move(*code);
}

}  // namespace latchkey::services
