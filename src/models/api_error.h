// APIError is the failure a client of the JSON API sees: an HTTP status, a
// message and a stable slug, answered as {"message":...,"error":...}. The
// shared values are created once and compared by identity; WithMessage and
// WithCause return modified copies and never touch the receiver.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"

namespace latchkey::models {

class APIError final : public ErrorObject {
 public:
  APIError(int code, std::string message, std::string slug, Error cause = {})
      : code_(code), message_(std::move(message)), slug_(std::move(slug)), cause_(std::move(cause)) {}

  int Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::string& Slug() const { return slug_; }
  const Error& Cause() const { return cause_; }

  // The text of an APIError as an error is its slug.
  std::string Text() const override { return slug_; }
  Error Unwrap() const override { return cause_; }

  // The compact JSON form: {"message":"...","error":"..."}.
  std::string JSON() const;

 private:
  int code_;
  std::string message_;
  std::string slug_;
  Error cause_;
};

using APIErrorPtr = std::shared_ptr<const APIError>;

// Copies of e (or, when e is null, of a fresh 500 "internal" record) with the
// message or the cause replaced.
APIErrorPtr WithMessage(const APIErrorPtr& e, std::string message);
APIErrorPtr WithCause(const APIErrorPtr& e, Error cause);
// The cause of e; null for a null e.
Error Unwrap(const APIErrorPtr& e);

// err itself when it is an APIError record (a wrapper around one does not
// count), else null.
const APIError* AsAPIErrorRecord(const Error& err);

// The shared values, each with when to attach it.
// Input that breaks a rule of the route; WithMessage says which rule.
extern const APIErrorPtr ErrBadRequest;
// No credentials, or credentials that do not identify anyone.
extern const APIErrorPtr ErrUnauthorized;
// A caller who is known but may not do this (not an administrator, not a
// first-party client).
extern const APIErrorPtr ErrForbidden;
// A valid access token whose scopes lack the one the route requires.
extern const APIErrorPtr ErrInsufficientScope;
// The record the request names does not exist (or is not the caller's).
extern const APIErrorPtr ErrNotFound;
// A record with the same unique key (an e-mail, a client identifier) exists.
extern const APIErrorPtr ErrAlreadyExists;
// A rate limit refused the request.
extern const APIErrorPtr ErrTooManyRequests;
// Never attached bare where a failure is known: Internal(cause) keeps it.
extern const APIErrorPtr ErrInternal;
// A store failed or could not say how a request ended, and the same request
// may succeed when repeated: answered 503 with Retry-After. Not for faults
// that a repetition meets again.
extern const APIErrorPtr ErrUnavailable;
// The route needs mail and this service has no mail server (SMTP_URL).
extern const APIErrorPtr ErrMailUnavailable;
// A password-reset or verification token that is wrong, used, replaced or
// expired.
extern const APIErrorPtr ErrInvalidToken;
// The Retry-After value of an ErrUnavailable answer, in seconds.
inline constexpr const char* kUnavailableRetryAfter = "2";

// A store or another part the request needs failed: ErrInternal with the
// failure as its cause, which the request log shows beside the slug and
// the client never sees. A cause's text must not hold a secret.
Error Internal(Error cause);
// Whether err is ErrInternal or one of its copies, itself or behind wrapping.
bool IsInternal(const Error& err);

}  // namespace latchkey::models
