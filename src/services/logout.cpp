// Signing out at a client's request: the checks of the request (the ID
// token hint, the client, the address to return to) before anything ends,
// and the end of a browser's sign-in session with what was issued under it.
#include "services/logout.h"

#include <algorithm>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "models/api_error.h"
#include "repositories/errors.h"
#include "services/backchannel_logout.h"
#include "services/helpers.h"
#include "services/service.h"
#include "util/log.h"

namespace latchkey::services {
namespace {

Error refuse(std::string description) { return std::make_shared<LogoutRefusal>(std::move(description)); }

}  // namespace

Error LogoutRefusal::Unwrap() const { return ErrInvalidRequest; }

Result<LogoutTarget> Service::CheckLogout(const LogoutRequest& in) {
  if (!idTokens_) return Fail(refuse("signing out needs the ISSUER_URL setting"));
  LogoutTarget target;
  std::string clientID = in.ClientID;
  if (!in.IDTokenHint.empty()) {
    auto hint = idTokens_->ReadHint(in.IDTokenHint);
    if (!hint) {
      if (hint.error() == ErrInvalidIDToken) return Fail(refuse("id_token_hint is not an ID token of this service"));
      return Fail(models::Internal(hint.error()));
    }
    const auto& audience = hint->Audience;
    if (clientID.empty()) {
      clientID = audience.front();
    } else if (std::find(audience.begin(), audience.end(), clientID) == audience.end()) {
      return Fail(refuse("id_token_hint was not issued to client_id"));
    }
    target.Hint = std::move(*hint);
  }
  if (clientID.empty()) {
    if (!in.PostLogoutRedirectURI.empty()) {
      return Fail(refuse("post_logout_redirect_uri needs client_id or id_token_hint"));
    }
    return target;
  }
  auto client = oauth_->GetOAuthClientByClientID(clientID);
  if (!client) {
    if (Is(client.error(), repositories::ErrNotFound)) return Fail(refuse("client_id names no active client"));
    return Fail(models::Internal(client.error()));
  }
  target.ClientID = clientID;
  if (in.PostLogoutRedirectURI.empty()) return target;
  if (!redirectURIMatches(client->PostLogoutRedirectURIs, in.PostLogoutRedirectURI)) {
    return Fail(refuse("post_logout_redirect_uri is not registered for the client"));
  }
  // Registered addresses are absolute and parse; state joins the query.
  auto parsed = boost::urls::parse_uri(in.PostLogoutRedirectURI);
  if (!parsed) return Fail(refuse("post_logout_redirect_uri is not an address"));
  boost::urls::url back(*parsed);
  if (!in.State.empty()) back.params().append({"state", in.State});
  target.RedirectURL = std::string(back.buffer());
  return target;
}

Result<bool> Service::EndSignin(const std::string& signinToken, const std::optional<IDTokenHint>& hint) {
  if (!signins_ || !idTokens_ || signinToken.empty()) return true;
  auto session = signins_->Resolve(signinToken);
  if (!session) {
    if (session.error() == models::ErrNotFound) return true;  // signed out already
    return Fail(session.error());
  }
  if (hint && hint->Subject != ToString(session->UserID)) return false;
  auto families = idTokens_->Families(session->ID);
  if (!families) return Fail(models::Internal(families.error()));

  // The families end first: should anything fail, the sign-in session is
  // still there, and signing out again finds them (ended ones end again
  // without effect).
  std::vector<std::string> told;
  std::vector<repositories::OutboxMessage> notices;
  for (const auto& f : *families) {
    if (!ScopesContain(DecodeStringList(f.Scopes), std::vector<std::string>{"offline_access"})) {
      auto refresh = oauth_->EndGrant(f.GrantID);
      if (!refresh) return Fail(models::Internal(refresh.error()));
      auto access = endFamilyAccessTokens(f.GrantID, f.UserID, f.ClientRecordID);
      if (!access) return Fail(models::Internal(access.error()));
    }
    if (f.BackchannelLogoutURI.empty() || !outbox_) continue;
    if (std::find(told.begin(), told.end(), f.ClientID) != told.end()) continue;
    told.push_back(f.ClientID);
    auto notice = outbox_->Seal(std::string(kBackchannelLogoutKind),
                                EncodeLogoutNotice({f.ClientID, f.Alg, f.BackchannelLogoutURI,
                                                    ToString(session->UserID), ToString(session->ID)}));
    if (!notice) return Fail(models::Internal(notice.error()));
    notices.push_back(std::move(*notice));
  }
  // The session ends with its notices, in one transaction: no notice is
  // lost, and none goes out for a session that did not end.
  if (Error err = idTokens_->EndSession(session->ID, session->UserID, notices)) return Fail(models::Internal(err));
  if (!notices.empty()) outbox_->Wake();
  boost::json::object line;
  line["event"] = "signed_out";
  line["user_id"] = ToString(session->UserID);
  line["sid"] = ToString(session->ID);
  line["families"] = static_cast<std::int64_t>(families->size());
  line["clients_told"] = static_cast<std::int64_t>(told.size());
  LogLine(boost::json::serialize(line));
  return true;
}

}  // namespace latchkey::services
