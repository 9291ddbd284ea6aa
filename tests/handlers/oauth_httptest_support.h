// Steps of the authorization-code flow over HTTP, shared by the /oauth
// endpoint tests: PKCE pairs, form bodies, authorize, sign-in and exchange.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <boost/url.hpp>

#include "services/helpers.h"
#include "support/app.h"
#include "util/base64url.h"
#include "util/form_encoding.h"

namespace latchkey::testing::oauthflow {

inline constexpr const char* kJSONType = "application/json; charset=utf-8";
inline constexpr const char* kFormType = "application/x-www-form-urlencoded";

using Fields = std::vector<std::pair<std::string, std::string>>;

// Form encoding the way standard clients write it.
inline std::string FormEscape(std::string_view in) {
  std::string out;
  AppendFormEscaped(in, out);
  return out;
}

inline std::string Form(const Fields& fields) { return FormEncode(fields); }

struct Pkce {
  std::string verifier;
  std::string challenge;
};

inline Pkce NewPkce() {
  Pkce p;
  p.verifier = *services::newOpaqueToken(32);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(p.verifier.data(), p.verifier.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(48, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, 32);
  b64.resize(static_cast<std::size_t>(n));
  for (char& ch : b64) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  p.challenge = b64;
  return p;
}

// The first decoded value of a query parameter of an address, or "".
inline std::string QueryValue(std::string_view address, std::string_view name) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return "";
  for (auto p : parsed->params()) {
    if (p.key == name) return std::string(p.value);
  }
  return "";
}

inline std::string AuthorizeTarget(const Fields& params) {
  boost::urls::url u("/oauth/authorize");
  for (const auto& [k, v] : params) u.params().append({k, v});
  return std::string(u.buffer());
}

// Runs the authorization request and returns the session token of the
// redirect to the front-end ("" after a failed expectation).
inline std::string Authorize(TestApp& app, const std::string& client_id, const std::string& redirect_uri,
                             const std::string& scope, const std::string& state, const Pkce& pkce) {
  Fields params{{"client_id", client_id}, {"redirect_uri", redirect_uri}, {"code_challenge", pkce.challenge}};
  if (!scope.empty()) params.emplace_back("scope", scope);
  if (!state.empty()) params.emplace_back("state", state);
  HttpResult r = app.Request("GET", AuthorizeTarget(params));
  EXPECT_EQ(r.status, 302) << r.body;
  return QueryValue(r.Header("location").value_or(""), "session");
}

inline HttpResult PostJSON(TestApp& app, const std::string& path, const boost::json::object& body,
                           Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return app.Request("POST", path, boost::json::serialize(body), headers);
}

// Options for apps whose tests sign in more often than the per-address limit
// allows: the loopback peer is a trusted proxy, so Login below can present a
// fresh client address each time.
inline AppOptions ManySignIns() {
  AppOptions o;
  o.trusted_proxies = "127.0.0.1";
  return o;
}

inline HttpResult Login(TestApp& app, const std::string& session, const std::string& email,
                        const std::string& password) {
  static std::atomic<unsigned> next{1};
  unsigned n = next++;
  std::string ip =
      "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
  return PostJSON(app, "/oauth/session/login", {{"session", session}, {"email", email}, {"password", password}},
                  {{"X-Forwarded-For", ip}});
}

inline HttpResult Approve(TestApp& app, const std::string& session, const std::string& approval_token, bool allow) {
  return PostJSON(app, "/oauth/session/approve",
                  {{"session", session}, {"allow", allow}, {"approval_token", approval_token}});
}

// The approval token of a sign-in or attachment answer that waits for
// approval: exactly {"approval_token": <43 characters>}; "" otherwise.
inline std::string ApprovalToken(const HttpResult& r) {
  if (r.status != 200) return "";
  boost::json::value v = r.JSON();
  if (!v.is_object() || v.as_object().size() != 1) return "";
  const auto* t = v.as_object().if_contains("approval_token");
  if (t == nullptr || !t->is_string() || t->as_string().size() != 43) return "";
  return std::string(t->as_string());
}

inline std::string RedirectURL(const HttpResult& r) {
  if (r.status != 200) return "";
  boost::json::value v = r.JSON();
  const auto* url = v.is_object() ? v.as_object().if_contains("redirect_url") : nullptr;
  return url != nullptr && url->is_string() ? std::string(url->as_string()) : "";
}

struct IssuedCode {
  std::string code;
  std::string redirect_uri;
  Pkce pkce;
};

// Authorize and sign in for a trusted client (or one whose consent covers
// the scope): the code from the redirect address.
inline IssuedCode CodeFor(TestApp& app, const TestClient& client, const std::string& email, const std::string& password,
                          const std::string& scope, const std::string& redirect_uri = "https://app.test/cb") {
  IssuedCode out;
  out.pkce = NewPkce();
  out.redirect_uri = redirect_uri;
  std::string session = Authorize(app, client.record.ClientID, redirect_uri, scope, "", out.pkce);
  HttpResult r = Login(app, session, email, password);
  std::string url = RedirectURL(r);
  EXPECT_FALSE(url.empty()) << r.status << " " << r.body;
  out.code = QueryValue(url, "code");
  return out;
}

inline HttpResult PostForm(TestApp& app, const std::string& path, const Fields& fields, Headers headers = {}) {
  headers.emplace_back("Content-Type", kFormType);
  return app.Request("POST", path, Form(fields), headers);
}

inline HttpResult Exchange(TestApp& app, const IssuedCode& c, const std::string& client_id, const std::string& secret) {
  return PostForm(app, "/oauth/token",
                  {{"grant_type", "authorization_code"},
                   {"code", c.code},
                   {"redirect_uri", c.redirect_uri},
                   {"code_verifier", c.pkce.verifier},
                   {"client_id", client_id},
                   {"client_secret", secret}});
}

inline HttpResult Refresh(TestApp& app, const std::string& refresh_token, const std::string& client_id,
                          const std::string& secret) {
  return PostForm(app, "/oauth/token",
                  {{"grant_type", "refresh_token"},
                   {"refresh_token", refresh_token},
                   {"client_id", client_id},
                   {"client_secret", secret}});
}

// The whole flow for a trusted client: the token answer as JSON (an empty
// object after a failed expectation).
inline boost::json::object IssuePair(TestApp& app, const TestClient& client, const std::string& email,
                                     const std::string& password, const std::string& scope) {
  IssuedCode c = CodeFor(app, client, email, password, scope);
  HttpResult r = Exchange(app, c, client.record.ClientID, client.secret);
  EXPECT_EQ(r.status, 200) << r.body;
  if (r.status != 200) return {};
  boost::json::value v = r.JSON();
  return v.is_object() ? v.as_object() : boost::json::object{};
}

inline std::string Text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

inline std::string OAuthError(const std::string& code, const std::string& description) {
  return R"({"error":")" + code + R"(","error_description":")" + description + R"("})";
}

inline const std::string& InvalidRequestBody() {
  static const std::string s = OAuthError("invalid_request", "Invalid request parameters");
  return s;
}
inline const std::string& InvalidGrantBody() {
  static const std::string s = OAuthError("invalid_grant", "Invalid or expired grant");
  return s;
}
inline const std::string& InvalidClientBody() {
  static const std::string s = OAuthError("invalid_client", "Invalid client credentials");
  return s;
}
inline const std::string& AccessDeniedBody() {
  static const std::string s = OAuthError("access_denied", "Access denied");
  return s;
}

// An OAuth error answer: status, body, JSON content type, and the
// WWW-Authenticate header exactly for invalid_client.
inline void ExpectOAuthError(const HttpResult& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("content-type").value_or(""), kJSONType);
  if (status == 401) {
    EXPECT_EQ(r.Header("www-authenticate").value_or(""), "Basic realm=\"oauth\"");
  } else {
    EXPECT_FALSE(r.Header("www-authenticate").has_value());
  }
}

// The claims of a compact JWS, unverified (the OpenID tests verify the
// signatures).
inline boost::json::object JWTClaims(const std::string& jwt) {
  const std::size_t first = jwt.find('.');
  const std::size_t second = jwt.find('.', first + 1);
  auto payload = Base64URLDecode(jwt.substr(first + 1, second - first - 1));
  EXPECT_TRUE(payload.has_value());
  return payload ? boost::json::parse(*payload).as_object() : boost::json::object{};
}

// The value a Set-Cookie header gives the sign-in cookie ("" for none).
inline std::string SigninCookieValue(const HttpResult& r) {
  const std::string header = r.Header("set-cookie").value_or("");
  const std::string prefix = "latchkey_signin=";
  if (!header.starts_with(prefix)) return "";
  return header.substr(prefix.size(), header.find(';') - prefix.size());
}

}  // namespace latchkey::testing::oauthflow
