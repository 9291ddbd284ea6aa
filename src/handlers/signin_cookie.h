// The cookie that carries a browser's sign-in session: set on the
// front-end's origin (the service is reached there through the proxy's
// /oauth/ and /api/ paths) for its whole path, HttpOnly, SameSite=Lax, and
// Secure unless the front-end is plain http on a loopback host. It holds the session's token and lives as
// long as the session may.
//
//   SigninCookie cookie(frontendURL, std::chrono::hours(168));
//   std::string token = cookie.Read(c);
//   cookie.Set(c, started.Token);
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "http/context.h"
#include "models/records.h"

namespace latchkey::handlers {

inline constexpr std::string_view kSigninCookieName = "latchkey_signin";

// The token the request's sign-in cookie holds; empty without one.
std::string SigninCookieValue(const http::Context& c);

// Who a sign-in session signs in, as the pages show it:
// {"email","name"} (the name empty when the account has none).
boost::json::object SignedInJSON(const models::User& user);

class SigninCookie {
 public:
  SigninCookie(const std::string& frontendURL, std::chrono::nanoseconds ttl);

  std::string Read(const http::Context& c) const { return SigninCookieValue(c); }
  void Set(http::Context& c, const std::string& token) const;
  // Tells the browser to forget the cookie.
  void Clear(http::Context& c) const;

  // The front-end's origin as browsers send it in Origin
  // ("https://id.example.com", "http://localhost:3000").
  const std::string& Origin() const { return origin_; }

 private:
  std::string attributes_;  // "; Path=...; HttpOnly; SameSite=Lax[; Secure]"
  std::string origin_;
  long long maxAge_ = 0;
};

}  // namespace latchkey::handlers
