// Browsers' sign-in sessions: what lets a browser that signed in once go on
// to further authorizations without its password. The browser holds a
// cookie of 32 random bytes; the store keeps only their digest. A session
// lives until its absolute end (TTL after the sign-in) or until it has not
// been seen for the idle timeout, whichever comes first.
//
//   ASSIGN_OR_RETURN(auto started, sessions.Start(user.ID, Now(), {"pwd"}, address, userAgent));
//   ... set the cookie to started.Token ...
//   auto session = sessions.Resolve(cookie);  // models::ErrNotFound when none is live
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "repositories/signin_session_repository.h"
#include "util/error.h"
#include "util/time.h"
#include "util/uuid.h"

namespace latchkey::services {

struct SigninSessionTimes {
  std::chrono::nanoseconds TTL{std::chrono::hours(24 * 7)};  // SSO_SESSION_TTL
  std::chrono::nanoseconds Idle{std::chrono::hours(24)};     // SSO_IDLE_TIMEOUT
};

using SigninSession = repositories::SigninSessionRow;

class SigninSessions {
 public:
  SigninSessions(std::shared_ptr<repositories::SigninSessionRepo> repo, SigninSessionTimes times,
                 std::function<Time()> clock = Now);

  const SigninSessionTimes& Times() const { return times_; }

  struct Started {
    SigninSession Session;
    std::string Token;  // the cookie's value; exists only here
  };
  // A new session of the user. address and userAgent are kept for the user's
  // list of sessions (cut to a length that fits; text that cannot be stored
  // is kept as the empty text). models::Internal when the store fails.
  Result<Started> Start(const UUID& userID, Time authTime, std::vector<std::string> amr, const std::string& address,
                        const std::string& userAgent);
  // The live session of a cookie's token: models::ErrNotFound for a token
  // that names none (also an expired, ended or malformed one),
  // models::Internal when the store fails. Notes that the session was seen,
  // writing that down at most once a minute.
  Result<SigninSession> Resolve(const std::string& token);
  // Ends one session of the user: models::ErrNotFound when the user has no
  // session of that id.
  [[nodiscard]] Error End(const UUID& userID, const UUID& id);
  // Ends every session of the user but keep (the nil UUID keeps none); the
  // ids of the sessions ended.
  Result<std::vector<UUID>> EndAllExcept(const UUID& userID, const UUID& keep);
  // The user's live sessions, newest first.
  Result<std::vector<SigninSession>> List(const UUID& userID);

 private:
  // How stale last_seen_at may grow before a Resolve moves it on.
  std::chrono::nanoseconds touchInterval() const;

  std::shared_ptr<repositories::SigninSessionRepo> repo_;
  SigninSessionTimes times_;
  std::function<Time()> clock_;
};

}  // namespace latchkey::services
