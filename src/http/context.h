// Context is the per-request object the middleware chain works on: the
// request, the response being built, path parameters, request values, the
// ordered list of attached errors, and the chain position (Next/Abort).
// A Context belongs to one request on one worker thread.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>
#include <boost/json/value.hpp>

#include "util/error.h"
#include "util/uuid.h"

namespace latchkey::http {

namespace beast_http = boost::beast::http;
using Request = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;

// The percent-decoded path of a request target, without the query; a path
// with a bad escape is kept as it stands (and so matches no route).
std::string RequestPath(std::string_view target);

// Whether a request path is in the one spelling the router matches: it
// begins with "/" and holds no empty segment (but a trailing slash) and no
// "." or ".." segment.
bool IsNormalPath(std::string_view path);

// The path that a lenient reader would make of path: leading "/" added,
// empty and "." segments dropped, ".." taking the segment before it away;
// a trailing slash stays. What the logs mask is decided on this form.
std::string NormalizePath(std::string_view path);

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

class Context {
 public:
  Context(Request request, std::string client_ip);

  // --- request ---
  const Request& Req() const { return request_; }
  std::string_view Method() const;
  // The decoded path of the request URL, without the query.
  const std::string& Path() const { return path_; }
  // The registered pattern of the matched route ("/oauth/session/:token"), or
  // empty when no route matched.
  const std::string& FullPath() const { return full_path_; }
  // The first value of a header (names match without regard to case).
  std::optional<std::string_view> Header(std::string_view name) const;
  const std::string& Body() const { return request_.body(); }
  // The media type of Content-Type, lower-cased, without parameters.
  std::string ContentType() const;
  // The first value of a URL query parameter; empty when absent.
  std::string Query(std::string_view name) const;
  // The first value of a body form field (URL-encoded or multipart); empty
  // when absent or the body is no form.
  std::string PostForm(std::string_view name) const;
  // Body form field first, then the URL query; nullopt when in neither.
  std::optional<std::string> FormValue(std::string_view name) const;
  // HTTP Basic credentials (scheme in any case, standard base64,
  // split at the first ':'); nullopt when absent or malformed.
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
  // The text after exactly "Bearer " in the first Authorization header,
  // untrimmed; nullopt for any other value.
  std::optional<std::string> BearerToken() const;
  // A path parameter of the matched route; empty when absent.
  std::string Param(std::string_view name) const;
  // All path parameters of the matched route as (name, value), in order.
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }
  const std::string& ClientIP() const { return client_ip_; }

  // --- request values ---
  std::string request_id;
  std::optional<UUID> user_id;
  std::optional<bool> is_admin;
  // Whether the bearer token was issued to a trusted (first-party) client.
  std::optional<bool> client_trusted;
  // Set by a handler that refused a user's credentials (a wrong e-mail or
  // password), so that the sign-in limit counts the failure.
  bool credentials_refused = false;
  // The caller's account as the bearer check read it, for a handler that
  // answers with it instead of reading it again: set with SetCaller, read
  // back as the same type; null when unset or set as another type.
  template <typename Account>
  void SetCaller(Account account) {
    caller_ = std::move(account);
  }
  template <typename Account>
  const Account* Caller() const {
    return std::any_cast<Account>(&caller_);
  }

  // --- errors ---
  void AttachError(Error err) { errors_.push_back(std::move(err)); }
  const std::vector<Error>& Errors() const { return errors_; }

  // --- chain ---
  // Runs the rest of the chain, then returns to the caller.
  void Next();
  // No later handler of the chain runs; the ones already running finish.
  void Abort();
  bool IsAborted() const;

  // --- response ---
  void SetHeader(std::string_view name, std::string_view value);
  // Writes status and the compact JSON of v with kJSONContentType.
  void JSON(int status, const boost::json::value& v);
  // Writes status and an already encoded JSON text with kJSONContentType.
  void JSONText(int status, std::string body);
  void Data(int status, std::string_view content_type, std::string body);
  // Writes the status with no body.
  void Status(int status);
  void Redirect(int status, std::string_view location);
  // Whether the response has been started (a status or body written).
  bool Written() const { return written_; }
  int ResponseStatus() const;
  Response& Res() { return response_; }

  // --- used by the router ---
  void SetRoute(std::string full_path, std::vector<std::pair<std::string, std::string>> params,
                const HandlersChain* chain);
  void Run();  // runs the chain from the start
  Response TakeResponse();

 private:
  void ParseFormOnce() const;
  const std::vector<std::pair<std::string, std::string>>& QueryFields() const;

  Request request_;
  std::string client_ip_;
  std::string path_;
  std::string raw_query_;
  std::string full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  const HandlersChain* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;
  std::any caller_;
  std::vector<Error> errors_;
  Response response_;
  bool written_ = false;
  mutable bool form_parsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> form_;
  mutable bool query_parsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> query_;
};

}  // namespace latchkey::http
