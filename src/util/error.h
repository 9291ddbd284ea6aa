// Errors are values: an immutable error object behind a shared pointer, where
// the null pointer means "no error". Shared error values are created once and
// recognised by identity; a wrapped error keeps its cause reachable through
// Unwrap(), and Is() walks that chain.
//
//   Error err = Wrap("create user: ", cause);
//   if (Is(err, db::ErrNoRows)) ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace latchkey {

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The error's text, as a log line or a wrapping prefix shows it.
  virtual std::string Text() const = 0;
  // The wrapped cause, or null.
  virtual std::shared_ptr<const ErrorObject> Unwrap() const { return nullptr; }
};

using Error = std::shared_ptr<const ErrorObject>;

template <typename T>
using Result = std::expected<T, Error>;

// A plain error with a fixed text.
Error NewError(std::string text);

// An error whose text is prefix + cause's text and whose Unwrap() is cause.
// Wrap("create user: ", e) mirrors the format "create user: %w".
Error Wrap(std::string prefix, Error cause);

// True when err or any error reachable through Unwrap() is target itself.
bool Is(const Error& err, const Error& target);

// The text of err, or the empty text for no error.
std::string ErrorText(const Error& err);

// Returns the first T in err's chain (err itself included), or null.
template <typename T>
const T* As(const Error& err) {
  for (const ErrorObject* e = err.get(); e != nullptr;) {
    if (const auto* t = dynamic_cast<const T*>(e)) return t;
    auto next = e->Unwrap();
    e = next.get();
  }
  return nullptr;
}

// The failure value of both kinds of fallible function: converts to any
// Result<T> and to Error, so `return Fail(err);` fits either.
struct Failure {
  Error err;
  template <typename T>
  operator std::expected<T, Error>() const {  // NOLINT(google-explicit-constructor)
    return std::unexpected<Error>(err);
  }
  operator Error() const { return err; }  // NOLINT(google-explicit-constructor)
};

inline Failure Fail(Error err) { return Failure{std::move(err)}; }

}  // namespace latchkey

// Propagation helpers, usable in functions returning Error or Result<T>.
// TRY_ERR(expr) returns the error of an Error-returning expression;
// ASSIGN_OR_RETURN(lhs, expr) unpacks a Result<T> or returns its error.
#define LATCHKEY_CONCAT_INNER(a, b) a##b
#define LATCHKEY_CONCAT(a, b) LATCHKEY_CONCAT_INNER(a, b)

#define TRY_ERR(expr)                              \
  do {                                             \
    if (::latchkey::Error _err = (expr); _err) {   \
      return ::latchkey::Fail(std::move(_err));    \
    }                                              \
  } while (0)

#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp) return ::latchkey::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(LATCHKEY_CONCAT(_result_, __LINE__), lhs, expr)
