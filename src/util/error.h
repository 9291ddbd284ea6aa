// Errors are values: an immutable error object behind a shared pointer, where
// the empty pointer (Ok()) means "no error". Shared error values are created
// once and recognised by identity; a wrapped error keeps its cause reachable
// through Unwrap(), and Is() walks that chain. Error and Result<T> are both
// must-use types, so a dropped failure fails the build.
//
//   if (Error err = repo.DeleteUser(id)) return Fail(Wrap("delete user: ", err));
//   if (Is(err, repositories::ErrNotFound)) ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace latchkey {

class Error;

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The error's text, as a log line or a wrapping prefix shows it.
  virtual std::string Text() const = 0;
  // The wrapped cause, or null.
  virtual Error Unwrap() const;
};

// A shared pointer to an error object, or null for none. The type is
// [[nodiscard]], so a call that drops the Error it returns fails the build.
class [[nodiscard]] Error : public std::shared_ptr<const ErrorObject> {
 public:
  using std::shared_ptr<const ErrorObject>::shared_ptr;
  Error() = default;
  Error(std::shared_ptr<const ErrorObject> e)  // NOLINT(google-explicit-constructor)
      : std::shared_ptr<const ErrorObject>(std::move(e)) {}
  // Success is spelled Ok(), never a null pointer.
  Error(std::nullptr_t) = delete;
};

// The success of a function returning Error alone.
inline Error Ok() { return Error(); }

inline Error ErrorObject::Unwrap() const { return Ok(); }

// A value or the error that kept it from being made: std::expected with a
// [[nodiscard]] type, which g++ honours at every call that drops one.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // What the monadic members of std::expected give back.
  Result(std::expected<T, Error> e)  // NOLINT(google-explicit-constructor)
      : std::expected<T, Error>(std::move(e)) {}
};

// The error of r, or Ok() when it holds a value: for a call whose value is
// not needed.
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Ok() : r.error();
}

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
  operator Result<T>() const {  // NOLINT(google-explicit-constructor)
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

#define TRY_ERR(expr)                            \
  do {                                           \
    if (::latchkey::Error _err = (expr); _err) { \
      return ::latchkey::Fail(std::move(_err));  \
    }                                            \
  } while (0)

#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                \
  auto tmp = (expr);                                         \
  if (!tmp) return ::latchkey::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(LATCHKEY_CONCAT(_result_, __LINE__), lhs, expr)
