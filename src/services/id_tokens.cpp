/*
 * Builds, signs and reads back the tokens that tell clients about a user's sign-in. RecordGrant
 * stores the facts of a sign-in, and Prepare later loads them by the same grant id, picks a
 * signing key and fills in the claims. Sign then adds the hash of the access token and makes the
 * signature without going back to the repository or key ring. ReadHint goes the other way, from a
 * token to its subject, audience and session, while SignLogoutToken builds its short-lived token
 * in one step. An IDTokens object shares its key ring and repository through shared pointers, and
 * its clock can be replaced.
 */
#include "services/id_tokens.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>

#include "jose/jws.h"
#include "repositories/errors.h"
#include "services/helpers.h"
#include "util/base64url.h"

namespace latchkey::services {
namespace {

// Token times are whole seconds since the epoch, so the fraction is dropped: 1.9 s becomes 1.
std::int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool has(const models::ScopeList& scopes, std::string_view scope) {
  // An absent list holds no scope, so it answers false.
  return scopes && std::find(scopes->begin(), scopes->end(), scope) != scopes->end();
}

// The left half of the access token's digest under the hash of the
// token's algorithm: SHA-256 for RS256 and ES256, SHA-512 for EdDSA
// (Ed25519 hashes with SHA-512), as relying parties compute it.
std::string accessTokenHash(const std::string& accessToken, jose::Algorithm alg) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  const EVP_MD* md = alg == jose::Algorithm::EdDSA ? EVP_sha512() : EVP_sha256();
  EVP_Digest(accessToken.data(), accessToken.size(), digest.data(), &len, md, nullptr);
  // len is the digest size in bytes: SHA-256 gives 32, of which 16 are kept and encode to 22
  // characters; SHA-512 gives 64, of which 32 are kept and encode to 43.
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), len / 2));
}

// Long enough for a receiver whose clock is a little behind, short enough
// that a token caught on the way is of no use later.
constexpr std::chrono::minutes kLogoutTokenTTL{2};

}  // namespace

const Error ErrInvalidIDToken = NewError("not an ID token of this service");

bool WantsOpenID(const models::ScopeList& scopes) { return has(scopes, "openid"); }

boost::json::object UserClaims(const models::User& user, const models::ScopeList& scopes) {
  boost::json::object o;
  o["sub"] = ToString(user.ID);
  if (has(scopes, "profile")) {
    std::string name = user.FirstName;
    // The space goes in only between two non-empty parts, so a user with a single name gets no
    // stray blank at either end.
    if (!user.FirstName.empty() && !user.SecondName.empty()) name += ' ';
    name += user.SecondName;
    o["name"] = name;
    o["given_name"] = user.FirstName;
    o["family_name"] = user.SecondName;
    o["updated_at"] = unixSeconds(user.UpdatedAt);
  }
  if (has(scopes, "email")) {
    o["email"] = user.Email;
    o["email_verified"] = user.EmailVerifiedAt.has_value();
  }
  return o;
}

IDTokens::IDTokens(std::string issuer, std::shared_ptr<KeyRing> keys, std::shared_ptr<repositories::OpenIDRepo> repo,
                   std::chrono::nanoseconds ttl, std::function<Time()> clock)
    : issuer_(std::move(issuer)), keys_(std::move(keys)), repo_(std::move(repo)), ttl_(ttl), clock_(std::move(clock)) {}

Error IDTokens::RecordGrant(const UUID& grant, Time authTime, const std::string& nonce,
                            const std::vector<std::string>& amr, std::optional<UUID> sid) {
  // An empty amr is stored as "pwd", so Prepare can copy the row's list without a special case.
  repositories::OpenIDGrantRow row{grant, authTime, nonce, amr.empty() ? std::vector<std::string>{"pwd"} : amr, sid};
  return repo_->CreateOpenIDGrant(row);
}

jose::Algorithm SigningAlgorithm(const models::OAuthClient& client) {
  return jose::ParseAlgorithm(client.IDTokenSignedResponseAlg).value_or(jose::Algorithm::RS256);
}

Result<IDTokens::Draft> IDTokens::Prepare(const UUID& grant, const models::User& user,
                                          const models::OAuthClient& client, const models::ScopeList& scopes,
                                          bool withNonce) {
  auto row = repo_->GetOpenIDGrant(grant);
  if (!row) return Fail(Wrap("openid grant: ", row.error()));
  // The key travels in the Draft, so Sign uses the very key chosen here even if the key ring
  // changes in between.
  ASSIGN_OR_RETURN(ActiveKey key, keys_->Signer(SigningAlgorithm(client)));
  const std::string& clientID = client.ClientID;
  const std::int64_t now = unixSeconds(clock_());
  boost::json::object claims;
  claims["iss"] = issuer_;
  boost::json::object about = UserClaims(user, scopes);
  claims["sub"] = about["sub"];
  claims["aud"] = clientID;
  claims["azp"] = clientID;
  // ttl_ is held in nanoseconds and cut to whole seconds: 1500 ms would add 1.
  claims["exp"] = now + std::chrono::duration_cast<std::chrono::seconds>(ttl_).count();
  claims["iat"] = now;
  claims["auth_time"] = unixSeconds(row->AuthTime);
  if (withNonce && !row->Nonce.empty()) claims["nonce"] = row->Nonce;
  if (row->SID) claims["sid"] = ToString(*row->SID);
  claims["amr"] = boost::json::value_from(row->Amr);
  // The scope claims are merged last and by assignment, so a name added to UserClaims that is also
  // set above, such as "aud", would overwrite it. "sub" is skipped because it is already copied.
  for (const auto& member : about) {
    if (member.key() != "sub") claims[member.key()] = member.value();
  }
  return Draft{std::move(key), std::move(claims)};
}

Result<IDTokenHint> IDTokens::ReadHint(std::string_view token) const {
  // The header is read before the signature is checked, but only to learn which key to check with.
  // Without a dot find gives npos and the whole text is tried as a header.
  auto header_text = Base64URLDecode(token.substr(0, token.find('.')));
  boost::system::error_code ec;
  const boost::json::value header = header_text ? boost::json::parse(*header_text, ec) : boost::json::value();
  // Text that fails to decode leaves a null value, which is no object, so bad encoding, bad JSON
  // and a missing kid all end in the same refusal.
  const auto* kid = ec || !header.is_object() ? nullptr : header.as_object().if_contains("kid");
  if (kid == nullptr || !kid->is_string()) return Fail(ErrInvalidIDToken);
  auto key = keys_->Verifier(kid->as_string());
  if (!key) {
    // An unknown kid means the token is not ours, while another error is a lookup failure and is
    // passed on as such, so callers can tell the two apart.
    if (Is(key.error(), repositories::ErrNotFound)) return Fail(ErrInvalidIDToken);
    return Fail(Wrap("id token hint: ", key.error()));
  }
  // No claim is read until this succeeds, and the payload parsed below is the one the verification
  // returned.
  auto verified = jose::VerifyCompact(*key, token);
  if (!verified) return Fail(ErrInvalidIDToken);
  const boost::json::value payload = boost::json::parse(verified->payload, ec);
  const boost::json::object* claims = ec ? nullptr : payload.if_object();
  // Gives an empty string for a missing claim or one that is not a string, so the checks below
  // need no separate type tests.
  auto text = [claims](std::string_view name) -> std::string {
    const auto* v = claims == nullptr ? nullptr : claims->if_contains(name);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  if (claims == nullptr || text("iss") != issuer_ || text("sub").empty()) return Fail(ErrInvalidIDToken);
  IDTokenHint hint{text("sub"), {}, text("sid")};
  // A JWT may carry aud as one string or as an array, and both end up as a list. Array entries
  // that are not strings are dropped, and a token left with no audience is refused below.
  if (const auto* aud = claims->if_contains("aud"); aud != nullptr && aud->is_string()) {
    hint.Audience.emplace_back(aud->as_string());
  } else if (aud != nullptr && aud->is_array()) {
    for (const auto& a : aud->as_array()) {
      if (a.is_string()) hint.Audience.emplace_back(a.as_string());
    }
  }
  if (hint.Audience.empty()) return Fail(ErrInvalidIDToken);
  return hint;
}

Result<std::string> IDTokens::SignLogoutToken(const std::string& clientID, jose::Algorithm alg,
                                              const std::string& subject, const std::string& sid) const {
  ASSIGN_OR_RETURN(ActiveKey key, keys_->Signer(alg));
  // 16 random bytes, 22 characters once encoded, give each logout token its own identifier.
  ASSIGN_OR_RETURN(std::string jti, newOpaqueToken(16));
  const std::int64_t now = unixSeconds(clock_());
  boost::json::object claims;
  claims["iss"] = issuer_;
  claims["sub"] = subject;
  claims["aud"] = clientID;
  claims["iat"] = now;
  // Two minutes on: an iat of 1000 gives an exp of 1120.
  claims["exp"] = now + std::chrono::duration_cast<std::chrono::seconds>(kLogoutTokenTTL).count();
  claims["jti"] = std::move(jti);
  claims["sid"] = sid;
  claims["events"] = boost::json::object{{"http://schemas.openid.net/event/backchannel-logout", boost::json::object{}}};
  // The explicit type lets a receiver tell this token from an ID token signed with the same key.
  return jose::SignJWT(key.Key, key.Kid, claims, "logout+jwt");
}

Result<std::string> IDTokens::Sign(Draft draft, const std::string& accessToken) const {
  // The access token is needed for this claim, so it cannot be set in Prepare. The hash follows
  // the algorithm of the draft's own key, which keeps it in step with the signature made next.
  draft.Claims["at_hash"] = accessTokenHash(accessToken, draft.Key.Key.Alg());
  return jose::SignJWT(draft.Key.Key, draft.Key.Kid, draft.Claims);
}

}  // namespace latchkey::services
