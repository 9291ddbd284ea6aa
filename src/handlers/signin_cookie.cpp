#include "handlers/signin_cookie.h"

#include <algorithm>
#include <cctype>

#include <boost/url.hpp>

namespace latchkey::handlers {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

bool loopback(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

}  // namespace

SigninCookie::SigninCookie(const std::string& frontendURL, std::chrono::nanoseconds ttl)
    : maxAge_(std::chrono::duration_cast<std::chrono::seconds>(ttl).count()) {
  std::string path = "/";
  bool secure = true;
  if (auto url = boost::urls::parse_uri(frontendURL)) {
    const std::string scheme = lower(url->scheme());
    const std::string host = lower(url->encoded_host_and_port());
    origin_ = scheme + "://" + host;
    // A default port is left out of an origin.
    if ((scheme == "https" && origin_.ends_with(":443")) || (scheme == "http" && origin_.ends_with(":80"))) {
      origin_.erase(origin_.rfind(':'));
    }
    path = std::string(url->encoded_path());
    secure = !(scheme == "http" && loopback(lower(url->encoded_host())));
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The sign-in routes below /oauth/ and the account's below /api/ both
  // read it.
  attributes_ = "; Path=" + path + "/; HttpOnly; SameSite=Lax";
  if (secure) attributes_ += "; Secure";
}

std::string SigninCookieValue(const http::Context& c) {
  auto header = c.Header("Cookie");
  if (!header) return "";
  std::string_view rest = *header;
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == kSigninCookieName) {
      return std::string(pair.substr(eq + 1));
    }
  }
  return "";
}

boost::json::object SignedInJSON(const models::User& user) {
  std::string name = user.FirstName;
  if (!user.FirstName.empty() && !user.SecondName.empty()) name += ' ';
  name += user.SecondName;
  return {{"email", user.Email}, {"name", name}};
}

void SigninCookie::Set(http::Context& c, const std::string& token) const {
  c.SetHeader("Set-Cookie",
              std::string(kSigninCookieName) + "=" + token + attributes_ + "; Max-Age=" + std::to_string(maxAge_));
}

void SigninCookie::Clear(http::Context& c) const {
  c.SetHeader("Set-Cookie", std::string(kSigninCookieName) + "=" + attributes_ + "; Max-Age=0");
}

}  // namespace latchkey::handlers
