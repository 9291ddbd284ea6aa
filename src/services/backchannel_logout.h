// Back-channel logout: telling a client, server to server, that a user's
// sign-in session here ended, so that it ends its own. A notice is written
// when the session ends and delivered later by the background sender, which
// signs a fresh logout token and posts it to the client's
// backchannel_logout_uri; a slow or dead client never holds up the user.
//
//   outbox.Handle(kBackchannelLogoutKind, [&](std::string_view p) { return sender.Deliver(p); });
//   ... and at a sign-out, for each client that asked to be told:
//   outbox.Seal(std::string(kBackchannelLogoutKind), EncodeLogoutNotice(notice));
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "services/id_tokens.h"
#include "util/error.h"

namespace latchkey::services {

// The outbox kind of these notices.
inline constexpr std::string_view kBackchannelLogoutKind = "backchannel_logout";

// What a notice says: whom to tell (the client, its algorithm and address)
// of which session of which user.
struct LogoutNotice {
  std::string ClientID;
  std::string Alg;  // the client's id_token_signed_response_alg
  std::string URI;  // its backchannel_logout_uri
  std::string Subject;
  std::string SessionID;
};

// The notice for a client's backchannel_logout_uri, as stored.
std::string EncodeLogoutNotice(const LogoutNotice& notice);
Result<LogoutNotice> DecodeLogoutNotice(std::string_view payload);

class BackchannelLogout {
 public:
  // timeout bounds one delivery, connection included.
  BackchannelLogout(std::shared_ptr<IDTokens> tokens, std::chrono::milliseconds timeout);

  // Signs the notice's logout token and posts it as the form field
  // logout_token. Ok for a 2xx answer; the outbox's ErrUndeliverable
  // (wrapped) for a notice that does not decode and for a 4xx answer other
  // than 408 and 429; any other error is worth another try.
  [[nodiscard]] Error Deliver(std::string_view payload) const;

 private:
  std::shared_ptr<IDTokens> tokens_;
  std::chrono::milliseconds timeout_;
};

}  // namespace latchkey::services
