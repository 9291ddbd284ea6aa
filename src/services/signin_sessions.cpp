#include "services/signin_sessions.h"

#include <algorithm>

#include "models/api_error.h"
#include "repositories/errors.h"
#include "services/helpers.h"
#include "util/text.h"

namespace latchkey::services {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenLength = 43;  // base64url of kTokenBytes, unpadded
constexpr std::size_t kLongestUserAgent = 512;
constexpr std::size_t kLongestAddress = 64;

// Text the store can hold, cut to at most limit bytes without splitting a
// character.
std::string storable(const std::string& text, std::size_t limit) {
  if (!IsStorableText(text)) return "";
  std::size_t end = std::min(text.size(), limit);
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool wellFormedToken(const std::string& token) {
  return token.size() == kTokenLength && std::all_of(token.begin(), token.end(), [](char ch) {
           return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '_';
         });
}

}  // namespace

SigninSessions::SigninSessions(std::shared_ptr<repositories::SigninSessionRepo> repo, SigninSessionTimes times,
                               std::function<Time()> clock)
    : repo_(std::move(repo)), times_(times), clock_(std::move(clock)) {}

std::chrono::nanoseconds SigninSessions::touchInterval() const {
  return std::min<std::chrono::nanoseconds>(std::chrono::minutes(1), times_.Idle / 2);
}

Result<SigninSessions::Started> SigninSessions::Start(const UUID& userID, Time authTime, std::vector<std::string> amr,
                                                      const std::string& address, const std::string& userAgent) {
  auto token = newOpaqueToken(kTokenBytes);
  if (!token) return Fail(models::Internal(token.error()));
  const Time now = clock_();
  SigninSession row;
  row.TokenHash = sha256Hex(*token);
  row.UserID = userID;
  row.CreatedAt = now;
  row.LastSeenAt = now;
  row.ExpiresAt = now + std::chrono::duration_cast<Time::duration>(times_.TTL);
  row.AuthTime = authTime;
  row.AMR = std::move(amr);
  row.Address = storable(address, kLongestAddress);
  row.UserAgent = storable(userAgent, kLongestUserAgent);
  auto created = repo_->CreateSigninSession(row);
  if (!created) return Fail(models::Internal(created.error()));
  return Started{std::move(*created), std::move(*token)};
}

Result<SigninSession> SigninSessions::Resolve(const std::string& token) {
  if (!wellFormedToken(token)) return Fail(models::ErrNotFound);
  auto session = repo_->GetSigninSessionByTokenHash(sha256Hex(token));
  if (!session) {
    if (Is(session.error(), repositories::ErrNotFound)) return Fail(models::ErrNotFound);
    return Fail(models::Internal(session.error()));
  }
  const Time now = clock_();
  const auto idle = std::chrono::duration_cast<Time::duration>(times_.Idle);
  if (now >= session->ExpiresAt || now >= session->LastSeenAt + idle) return Fail(models::ErrNotFound);
  if (now - session->LastSeenAt >= touchInterval()) {
    // A missed note only brings the idle end a little closer.
    if (!repo_->TouchSigninSession(session->ID, now)) session->LastSeenAt = now;
  }
  return session;
}

Error SigninSessions::End(const UUID& userID, const UUID& id) {
  Error err = repo_->DeleteSigninSession(userID, id);
  if (!err) return Ok();
  if (Is(err, repositories::ErrNotFound)) return models::ErrNotFound;
  return models::Internal(err);
}

Result<std::vector<UUID>> SigninSessions::EndAllExcept(const UUID& userID, const UUID& keep) {
  auto ended = repo_->DeleteUserSigninSessions(userID, keep);
  if (!ended) return Fail(models::Internal(ended.error()));
  return ended;
}

Result<std::vector<SigninSession>> SigninSessions::List(const UUID& userID) {
  const Time now = clock_();
  auto sessions =
      repo_->ListUserSigninSessions(userID, now - std::chrono::duration_cast<Time::duration>(times_.Idle), now);
  if (!sessions) return Fail(models::Internal(sessions.error()));
  return sessions;
}

}  // namespace latchkey::services
