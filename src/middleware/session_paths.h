// The session routes and the path both request logs write. The token route
// carries a session token, a bearer credential, in its path; so does any
// other path below /oauth/session/ that a client sends, matched or not. Every
// such path is logged as the token route's pattern; only the fixed session
// routes are logged as they are. The route table registers the session routes
// from these names, so the list and the table cannot drift apart.
#pragma once

#include <array>
#include <string_view>

namespace latchkey::middleware {

inline constexpr std::string_view kSessionTokenRoute = "/oauth/session/:token";
inline constexpr std::string_view kSessionLoginRoute = "/oauth/session/login";
inline constexpr std::string_view kSessionAttachRoute = "/oauth/session/attach";
inline constexpr std::string_view kSessionApproveRoute = "/oauth/session/approve";
inline constexpr std::string_view kSessionSecondFactorRoute = "/oauth/session/second-factor";
inline constexpr std::string_view kSessionSecondFactorPasskeyRoute = "/oauth/session/second-factor/passkey";
inline constexpr std::string_view kSessionEnrolTOTPRoute = "/oauth/session/second-factor/totp";
inline constexpr std::string_view kSessionPasskeyOptionsRoute = "/oauth/session/passkey/options";
inline constexpr std::string_view kSessionPasskeyRoute = "/oauth/session/passkey";
inline constexpr std::string_view kSessionContinueRoute = "/oauth/session/continue";
inline constexpr std::string_view kSessionSignOutRoute = "/oauth/session/signout";
inline constexpr std::string_view kSessionLogoutRoute = "/oauth/session/logout";

// The path of a request (decoded, without its query) as a log writes it.
// Whether it is a session path is decided on its normalised form, so that
// no other spelling of a token's path ("//oauth/session/T") shows the token.
std::string LoggedPath(std::string_view path);

}  // namespace latchkey::middleware
