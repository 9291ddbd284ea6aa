// Signing out at a client's request (the end-session endpoint): what a
// request may name, what it was found to mean, and the refusal of one that
// cannot be followed. A refusal is never sent to the client's address: only
// an address registered for signing out is ever redirected to.
#pragma once

#include <optional>
#include <string>

#include "services/id_tokens.h"
#include "util/error.h"

namespace latchkey::services {

struct LogoutRequest {
  std::string IDTokenHint;
  std::string ClientID;
  std::string PostLogoutRedirectURI;
  std::string State;
};

struct LogoutTarget {
  std::optional<IDTokenHint> Hint;  // an ID token of this service came with it
  std::string ClientID;             // the client that asks, when it is known
  std::string RedirectURL;          // post_logout_redirect_uri with state; empty: none
};

// A sign-out request that cannot be followed, with what is wrong in words
// (its Text()); Unwrap() is ErrInvalidRequest.
class LogoutRefusal final : public ErrorObject {
 public:
  explicit LogoutRefusal(std::string description) : description_(std::move(description)) {}
  std::string Text() const override { return description_; }
  Error Unwrap() const override;

 private:
  std::string description_;
};

}  // namespace latchkey::services
