// The PostgreSQL store of browsers' sign-in sessions: one row per session,
// found by the digest of its cookie and named by its id. The repository
// only keeps rows; when a session counts as expired is decided above.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/pg.h"
#include "util/error.h"
#include "util/time.h"
#include "util/uuid.h"

namespace latchkey::repositories {

struct SigninSessionRow {
  UUID ID{};              // given by the database
  std::string TokenHash;  // sha256Hex of the cookie's token
  UUID UserID{};
  Time CreatedAt{};
  Time LastSeenAt{};
  Time ExpiresAt{};  // the absolute end
  Time AuthTime{};   // when the user proved who they are
  std::vector<std::string> AMR;
  std::string Address;    // the client address at sign-in
  std::string UserAgent;  // as the browser sent it
};

class SigninSessionRepo {
 public:
  virtual ~SigninSessionRepo() = default;
  // The stored row with its ID.
  virtual Result<SigninSessionRow> CreateSigninSession(const SigninSessionRow& row) = 0;
  // ErrNotFound when no session has the digest.
  virtual Result<SigninSessionRow> GetSigninSessionByTokenHash(const std::string& tokenHash) = 0;
  // Moves last_seen_at on to seenAt (never back).
  [[nodiscard]] virtual Error TouchSigninSession(const UUID& id, Time seenAt) = 0;
  // ErrNotFound when the user has no session with this id.
  [[nodiscard]] virtual Error DeleteSigninSession(const UUID& userID, const UUID& id) = 0;
  // Every session of the user but keep (the nil UUID keeps none); the ids
  // ended.
  virtual Result<std::vector<UUID>> DeleteUserSigninSessions(const UUID& userID, const UUID& keep) = 0;
  // The user's sessions seen after seenAfter and ending after endsAfter,
  // newest first.
  virtual Result<std::vector<SigninSessionRow>> ListUserSigninSessions(const UUID& userID, Time seenAfter,
                                                                       Time endsAfter) = 0;
};

class SigninSessionRepository final : public SigninSessionRepo {
 public:
  explicit SigninSessionRepository(std::shared_ptr<db::PgPool> pool) : pool_(std::move(pool)) {}
  Result<SigninSessionRow> CreateSigninSession(const SigninSessionRow& row) override;
  Result<SigninSessionRow> GetSigninSessionByTokenHash(const std::string& tokenHash) override;
  [[nodiscard]] Error TouchSigninSession(const UUID& id, Time seenAt) override;
  [[nodiscard]] Error DeleteSigninSession(const UUID& userID, const UUID& id) override;
  Result<std::vector<UUID>> DeleteUserSigninSessions(const UUID& userID, const UUID& keep) override;
  Result<std::vector<SigninSessionRow>> ListUserSigninSessions(const UUID& userID, Time seenAfter,
                                                               Time endsAfter) override;

 private:
  std::shared_ptr<db::PgPool> pool_;
};

}  // namespace latchkey::repositories
