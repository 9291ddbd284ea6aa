#include "util/error.h"

namespace latchkey {
namespace {

class PlainError final : public ErrorObject {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorObject {
 public:
  WrappedError(std::string prefix, Error cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string Text() const override { return prefix_ + ErrorText(cause_); }
  Error Unwrap() const override { return cause_; }

 private:
  std::string prefix_;
  Error cause_;
};

}  // namespace

Error NewError(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

Error Wrap(std::string prefix, Error cause) {
  return std::make_shared<WrappedError>(std::move(prefix), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e->Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

std::string ErrorText(const Error& err) { return err ? err->Text() : std::string(); }

}  // namespace latchkey
