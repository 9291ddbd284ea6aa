// The account changes that go by mail, each link a single-use token of 32
// random bytes kept only as its digest: password reset, address
// verification (at registration and for a new address) and the password
// change with its notice. Mails are written to the outbox in the
// transaction of their change and sent later by its sender. Without mail
// (no SMTP_URL) what needs a mail is models::ErrMailUnavailable.
//
//   AccountLinks links(users, repo, outbox, signins, service, {frontendURL, 30min, 48h, true});
//   if (Error err = links.RequestPasswordReset(email, locale)) ...
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "models/records.h"
#include "repositories/account_repository.h"
#include "repositories/user_repository.h"
#include "services/outbox.h"
#include "services/service.h"
#include "services/signin_sessions.h"
#include "util/error.h"

namespace latchkey::services {

struct AccountLinkOptions {
  std::string frontend_url;                                      // FRONTEND_URL: the links' base
  std::chrono::nanoseconds reset_ttl{std::chrono::minutes(30)};  // PASSWORD_RESET_TTL
  std::chrono::nanoseconds verify_ttl{std::chrono::hours(48)};   // EMAIL_VERIFY_TTL
  bool mail = false;                                             // SMTP_URL is set
};

class AccountLinks {
 public:
  // outbox may be null only without mail.
  AccountLinks(std::shared_ptr<repositories::UserRepo> users, std::shared_ptr<repositories::AccountRepository> repo,
               std::shared_ptr<Outbox> outbox, std::shared_ptr<SigninSessions> signins,
               std::shared_ptr<Service> service, AccountLinkOptions options);

  bool MailOn() const { return options_.mail; }

  // Mails a reset link when an account has the address. The same work for
  // an address that has none (the same statements and round trips, a mail
  // made and sealed, no password hashing), and the same answer: Ok.
  [[nodiscard]] Error RequestPasswordReset(const std::string& email, const std::string& locale);
  // Sets the password of the reset token's account (the registration's
  // rules: ErrBadRequest) and ends every sign-in session and token family
  // of the user; mails a notice. ErrInvalidToken for a wrong, used or
  // expired token, and nothing changes.
  [[nodiscard]] Error ResetPassword(const std::string& token, const std::string& password, const std::string& locale);

  // Stores a new account (hash already made) with its verification mail:
  // the create function of Service::Register.
  Result<models::User> CreateWithVerification(const models::User& user, const std::string& locale);
  // Marks the token's address verified; for a change of address, the
  // address becomes the account's. ErrInvalidToken for a wrong, used or
  // expired token; ErrAlreadyExists when another account took the address
  // meanwhile.
  [[nodiscard]] Error VerifyEmail(const std::string& token);
  // Mails the verification link of the account's address again (replacing
  // the earlier one); ErrBadRequest when the address is verified already.
  [[nodiscard]] Error ResendVerification(const UUID& userID, const std::string& locale);
  // Mails a verification link to email and tells the old address;
  // ErrUnauthorized for a wrong current password (nothing changes),
  // ErrAlreadyExists for an address another account holds, ErrBadRequest
  // for the address the account has.
  [[nodiscard]] Error RequestEmailChange(const UUID& userID, const std::string& email,
                                         const std::string& currentPassword, const std::string& locale);

  // Whether password is the account's: ErrUnauthorized when not.
  [[nodiscard]] Error CheckPassword(const models::User& user, const std::string& password) const;
  // Changes the password after CheckPassword of the current one; ends the
  // user's sign-in sessions but keep (the nil UUID keeps none) and mails a
  // notice.
  [[nodiscard]] Error ChangePassword(const UUID& userID, const std::string& currentPassword,
                                     const std::string& newPassword, const UUID& keep, const std::string& locale);

 private:
  struct Link {
    std::string Token;  // in the link only
    std::string Hash;   // what is stored
  };
  Result<Link> newLink() const;
  // The mail of kind for to, with the account's name and the values given,
  // sealed for the outbox.
  Result<repositories::OutboxMessage> mail(const char* kind, const std::string& locale, const std::string& to,
                                           const std::string& name, const std::string& link,
                                           std::chrono::nanoseconds ttl, const std::string& address) const;
  std::string linkTo(const char* page, const std::string& token) const;

  std::shared_ptr<repositories::UserRepo> users_;
  std::shared_ptr<repositories::AccountRepository> repo_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<SigninSessions> signins_;
  std::shared_ptr<Service> service_;
  AccountLinkOptions options_;
};

}  // namespace latchkey::services
