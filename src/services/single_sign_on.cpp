// Single sign-on: authorization requests and the sign-in page going on with
// the browser's sign-in session instead of a password, and "Not you?".
#include <boost/url.hpp>

#include "models/api_error.h"
#include "repositories/errors.h"
#include "services/helpers.h"
#include "services/service.h"
#include "util/time.h"

namespace latchkey::services {

Result<std::optional<SigninSession>> Service::usableSignin(const OAuthSession& session,
                                                           const std::string& signinToken) {
  if (!signins_ || signinToken.empty() || session.PromptLogin) return std::optional<SigninSession>();
  auto signin = signins_->Resolve(signinToken);
  if (!signin) {
    if (signin.error() == models::ErrNotFound) return std::optional<SigninSession>();
    return Fail(signin.error());
  }
  if (session.MaxAge && Now() - signin->AuthTime > std::chrono::seconds(*session.MaxAge)) {
    return std::optional<SigninSession>();
  }
  if (!session.HintSubject.empty() && session.HintSubject != ToString(signin->UserID)) {
    return std::optional<SigninSession>();
  }
  // A client that asks for more than a password gets a sign-in that gave it.
  if (session.RequireMFA && !MeetsMFA(signin->AMR)) return std::optional<SigninSession>();
  return std::optional<SigninSession>(std::move(*signin));
}

bool Service::consentStanding(const models::OAuthClient& client, const OAuthSession& session) {
  // A first-party client never asks; prompt=consent asks again for a
  // consent that stands.
  if (client.Trusted) return true;
  return !session.PromptConsent && HasUserConsent(session.UserID, client.ID, session.Scopes);
}

Result<AuthorizeResult> Service::authorizeWith(const models::OAuthClient& client, OAuthSession session,
                                               const std::string& signinToken, bool promptNone, bool showPage) {
  ASSIGN_OR_RETURN(std::optional<SigninSession> signin, usableSignin(session, signinToken));
  if (signin) {
    session.SigninSessionID = signin->ID;
    if (!showPage) {
      OAuthSession signedIn = session;
      signedIn.UserID = signin->UserID;
      signedIn.AuthTime = signin->AuthTime;
      signedIn.Amr = signin->AMR;
      if (consentStanding(client, signedIn)) {
        ASSIGN_OR_RETURN(std::string redirect, issueCode(client, signedIn));
        return AuthorizeResult{"", std::move(redirect)};
      }
    }
  }
  if (promptNone) return Fail(signin ? ErrConsentRequired : ErrLoginRequired);
  ASSIGN_OR_RETURN(std::string token, storeNewSession(client, std::move(session)));
  return AuthorizeResult{std::move(token), ""};
}

Result<Service::SignInResult> Service::SessionContinue(const std::string& token, const std::string& signinToken) {
  ASSIGN_OR_RETURN(OAuthSession session, GetOAuthSession(token));
  ASSIGN_OR_RETURN(std::optional<SigninSession> signin, usableSignin(session, signinToken));
  if (!signin) return Fail(ErrAccessDenied);
  session.UserID = signin->UserID;
  session.AuthTime = signin->AuthTime;
  session.Amr = signin->AMR;
  session.SigninSessionID = signin->ID;
  return approveIfAllowed(token, std::move(session));
}

Error Service::SessionSignOut(const std::string& token, const std::string& signinToken) {
  ASSIGN_OR_RETURN(OAuthSession session, GetOAuthSession(token));
  if (signins_ && !signinToken.empty()) {
    auto signin = signins_->Resolve(signinToken);
    if (signin) {
      Error err = signins_->End(signin->UserID, signin->ID);
      if (err && err != models::ErrNotFound) return err;
    } else if (signin.error() != models::ErrNotFound) {
      return signin.error();
    }
  }
  // Whoever signs in next starts from nothing: the approval token of the
  // user who left no longer approves.
  session.UserID = NilUUID();
  session.AuthTime.reset();
  session.Amr.clear();
  session.ApprovalHash.clear();
  session.SigninSessionID = NilUUID();
  return updateSession(token, session);
}

Result<Service::SessionPage> Service::GetSessionPage(const std::string& token, const std::string& signinToken) {
  ASSIGN_OR_RETURN(OAuthSession session, GetActiveOAuthSession(token));
  SessionPage page{std::move(session), std::nullopt, false};
  // Without a sign-in session to read, the page asks for the password.
  auto signin = usableSignin(page.Session, signinToken);
  if (signin && *signin) {
    if (auto user = users_->GetUserByID((*signin)->UserID)) {
      page.SignedIn = std::move(*user);
      page.AccountChosen = page.Session.SigninSessionID == (*signin)->ID;
    }
  }
  return page;
}

Result<std::optional<models::User>> Service::SignedInUser(const std::string& signinToken) {
  ASSIGN_OR_RETURN(std::optional<SigninSession> signin, usableSignin(OAuthSession{}, signinToken));
  if (!signin) return std::optional<models::User>();
  auto user = users_->GetUserByID(signin->UserID);
  if (!user) {
    if (Is(user.error(), repositories::ErrNotFound)) return std::optional<models::User>();
    return Fail(models::Internal(user.error()));
  }
  return std::optional<models::User>(std::move(*user));
}

Result<Service::ClientPage> Service::GetClientPage(const std::string& clientID) {
  auto client = oauth_->GetOAuthClientByClientID(clientID);
  if (!client) {
    if (Is(client.error(), repositories::ErrNotFound)) return Fail(models::ErrNotFound);
    return Fail(models::Internal(client.error()));
  }
  ClientPage page{client->Name, ""};
  for (const auto& address : DecodeStringList(client->RedirectURIs).value_or(std::vector<std::string>{})) {
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url || (url->scheme() != "https" && url->scheme() != "http") || !url->has_authority()) continue;
    page.Home = std::string(url->scheme()) + "://" + std::string(url->encoded_authority()) + "/";
    break;
  }
  return page;
}

}  // namespace latchkey::services
