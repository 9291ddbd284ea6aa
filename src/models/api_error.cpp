#include "models/api_error.h"

#include <boost/json.hpp>

namespace latchkey::models {
namespace {

APIErrorPtr Make(int code, const char* message, const char* slug) {
  return std::make_shared<const APIError>(code, message, slug);
}

const APIError& OrFreshInternal(const APIErrorPtr& e) {
  static const APIError kFresh(500, "Internal server error", "internal");
  return e ? *e : kFresh;
}

}  // namespace

const APIErrorPtr ErrBadRequest = Make(400, "Invalid request", "bad_request");
const APIErrorPtr ErrUnauthorized = Make(401, "Incorrect credentials", "unauthorized");
const APIErrorPtr ErrForbidden = Make(403, "Forbidden", "forbidden");
const APIErrorPtr ErrInsufficientScope =
    Make(403, "The access token does not contain the required scope", "insufficient_scope");
const APIErrorPtr ErrNotFound = Make(404, "Resource not found", "not_found");
const APIErrorPtr ErrAlreadyExists = Make(409, "Resource already exists", "already_exists");
const APIErrorPtr ErrTooManyRequests = Make(429, "Too many requests", "too_many_requests");
const APIErrorPtr ErrInternal = Make(500, "Internal server error", "internal");
const APIErrorPtr ErrUnavailable = Make(503, "Service temporarily unavailable", "unavailable");
const APIErrorPtr ErrMailUnavailable = Make(503, "This service sends no mail", "mail_unavailable");
const APIErrorPtr ErrInvalidToken = Make(400, "The link is not valid any more", "invalid_token");

std::string APIError::JSON() const {
  boost::json::object o;
  o["message"] = message_;
  o["error"] = slug_;
  return boost::json::serialize(o);
}

APIErrorPtr WithMessage(const APIErrorPtr& e, std::string message) {
  const APIError& base = OrFreshInternal(e);
  return std::make_shared<const APIError>(base.Code(), std::move(message), base.Slug(), base.Cause());
}

APIErrorPtr WithCause(const APIErrorPtr& e, Error cause) {
  const APIError& base = OrFreshInternal(e);
  return std::make_shared<const APIError>(base.Code(), base.Message(), base.Slug(), std::move(cause));
}

Error Unwrap(const APIErrorPtr& e) { return e ? e->Cause() : Ok(); }

Error Internal(Error cause) { return WithCause(ErrInternal, std::move(cause)); }

bool IsInternal(const Error& err) {
  const APIError* api = As<APIError>(err);
  return api != nullptr && api->Code() == ErrInternal->Code() && api->Slug() == ErrInternal->Slug();
}

const APIError* AsAPIErrorRecord(const Error& err) { return dynamic_cast<const APIError*>(err.get()); }

}  // namespace latchkey::models
