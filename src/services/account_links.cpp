/*
 * Carries out account changes that are confirmed or announced by mail. newLink makes a token whose
 * plain form goes into the mailed link and whose SHA-256 digest goes to the store; when the link
 * is opened, the presented token is hashed again and looked up by digest. Mails are rendered and
 * sealed before the store call that saves them together with the change, and the outbox is woken
 * only after that call succeeds. Both password changes end sign-in sessions before the new hash is
 * stored.
 */
#include "services/account_links.h"

#include <utility>

#include "models/api_error.h"
#include "models/inputs.h"
#include "repositories/errors.h"
#include "services/helpers.h"
#include "services/mail_templates.h"

namespace latchkey::services {
namespace {

constexpr std::size_t kLinkTokenBytes = 32;

// A link's lifetime in words of the mail's language.
std::string lifetimeWords(std::chrono::nanoseconds ttl, const std::string& locale) {
  const bool de = MailLocale(locale) == "de";
  // The cast drops the rest of a minute: 90 seconds count as 1 minute.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(ttl).count();
  // Only whole hours are told in hours: 48 h is 2880 minutes and reads "48 hours", while 90
  // minutes stays "90 minutes".
  if (minutes >= 60 && minutes % 60 == 0) {
    const auto hours = minutes / 60;
    return std::to_string(hours) + (de ? (hours == 1 ? " Stunde" : " Stunden") : (hours == 1 ? " hour" : " hours"));
  }
  // Anything under a minute reads as 1, so no mail speaks of 0 minutes.
  const auto shown = minutes < 1 ? 1 : minutes;
  return std::to_string(shown) + (de ? (shown == 1 ? " Minute" : " Minuten") : (shown == 1 ? " minute" : " minutes"));
}

// Rounds towards zero, so a lifetime below a millisecond becomes 0.
std::chrono::milliseconds millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

AccountLinks::AccountLinks(std::shared_ptr<repositories::UserRepo> users,
                           std::shared_ptr<repositories::AccountRepository> repo, std::shared_ptr<Outbox> outbox,
                           std::shared_ptr<SigninSessions> signins, std::shared_ptr<Service> service,
                           AccountLinkOptions options)
    : users_(std::move(users)),
      repo_(std::move(repo)),
      outbox_(std::move(outbox)),
      signins_(std::move(signins)),
      service_(std::move(service)),
      options_(std::move(options)) {
  // Tests the member, because the parameter has been moved from by now. Turning mail off makes the
  // methods that check options_.mail turn back before they reach the null outbox.
  if (!outbox_) options_.mail = false;
}

Result<AccountLinks::Link> AccountLinks::newLink() const {
  auto token = newOpaqueToken(kLinkTokenBytes);
  if (!token) return Fail(models::Internal(token.error()));
  return Link{*token, sha256Hex(*token)};
}

// Strips every slash at the end of the base, so a base with or without one gives the same link.
// The token is added without escaping and must therefore consist of characters a query can hold.
std::string AccountLinks::linkTo(const char* page, const std::string& token) const {
  std::string base = options_.frontend_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + page + "?token=" + token;
}

// Failures are already wrapped as Internal, so callers pass them on unchanged. The address differs
// from to only in the "email_changing" notice, which goes to the old address and names the new
// one. Notices without a link pass an empty link and a zero ttl.
Result<repositories::OutboxMessage> AccountLinks::mail(const char* kind, const std::string& locale,
                                                       const std::string& to, const std::string& name,
                                                       const std::string& link, std::chrono::nanoseconds ttl,
                                                       const std::string& address) const {
  auto rendered = RenderMail(kind, locale, to,
                             {{"name", name}, {"link", link}, {"ttl", lifetimeWords(ttl, locale)}, {"email", address}});
  if (!rendered) return Fail(models::Internal(rendered.error()));
  auto sealed = outbox_->Seal(kMailKind, EncodeMail(*rendered));
  if (!sealed) return Fail(models::Internal(sealed.error()));
  return sealed;
}

Error AccountLinks::RequestPasswordReset(const std::string& email, const std::string& locale) {
  if (!options_.mail) return models::ErrMailUnavailable;
  auto user = users_->GetUserByEmail(email);
  // Only a missing account may go on; a failing store is reported.
  if (!user && !Is(user.error(), repositories::ErrNotFound)) return models::Internal(user.error());
  // From here on the work is the same whether the account exists or not:
  // an address without one gets a token and a mail too, which the store
  // statement then drops for want of an account.
  const UUID id = user ? user->ID : NilUUID();
  // The lookup may have matched in another case, so the mail goes to the address as stored.
  const std::string& to = user ? user->Email : email;
  ASSIGN_OR_RETURN(Link link, newLink());
  ASSIGN_OR_RETURN(auto message, mail("password_reset", locale, to, user ? user->FirstName : "",
                                      linkTo("reset", link.Token), options_.reset_ttl, to));
  if (Error err = repo_->StoreToken(repositories::kPurposePasswordReset, link.Hash, id, to, millis(options_.reset_ttl),
                                    message)) {
    return models::Internal(err);
  }
  outbox_->Wake();
  return Ok();
}

Error AccountLinks::ResetPassword(const std::string& token, const std::string& password, const std::string& locale) {
  // Checked before the token is looked up, so a refused password leaves the link usable for
  // another try.
  if (Error rule = models::CheckPassword(password)) {
    return models::WithMessage(models::ErrBadRequest, ErrorText(rule));
  }
  const std::string digest = sha256Hex(token);
  // This only looks the token up; it is spent by the store's ResetPassword below, together with
  // the change.
  auto found = repo_->FindToken(repositories::kPurposePasswordReset, digest);
  if (!found) {
    if (Is(found.error(), repositories::ErrNotFound)) return models::ErrInvalidToken;
    return models::Internal(found.error());
  }
  auto user = users_->GetUserByID(found->UserID);
  if (!user) {
    // The account may have gone since the link was mailed; the link is then worth no more than a
    // wrong one.
    if (Is(user.error(), repositories::ErrNotFound)) return models::ErrInvalidToken;
    return models::Internal(user.error());
  }
  // The password is hashed only for a token that works: the route has no
  // limit of its own, and bcrypt is the costly step.
  ASSIGN_OR_RETURN(std::string hash, HashNewPassword(password));
  // What the old password let in ends first: should the change fail after
  // this, the user is signed out and the link still works.
  if (auto ended = signins_->EndAllExcept(user->ID, NilUUID()); !ended) return models::Internal(ended.error());
  // EndUserAccessTokens needs to be told which clients to cover, so they are listed first.
  auto clients = repo_->AccessClients(user->ID);
  if (!clients) return models::Internal(clients.error());
  if (auto ended = service_->EndUserAccessTokens(user->ID, *clients); !ended) return models::Internal(ended.error());

  // Made before the change, so a mail that cannot be rendered or sealed leaves the old password in
  // place.
  ASSIGN_OR_RETURN(auto notice, mail("password_changed", locale, user->Email, user->FirstName, "", {}, user->Email));
  if (Error err = repo_->ResetPassword(digest, user->ID, hash, notice)) {
    // The token was found above but is gone now, as when a second request with the same link got
    // here first.
    if (Is(err, repositories::ErrNotFound)) return models::ErrInvalidToken;
    return models::Internal(err);
  }
  outbox_->Wake();
  return Ok();
}

Result<models::User> AccountLinks::CreateWithVerification(const models::User& user, const std::string& locale) {
  // Without mail the account is still created, just with no verification token.
  if (!options_.mail) return users_->CreateUser(user);
  ASSIGN_OR_RETURN(Link link, newLink());
  ASSIGN_OR_RETURN(auto message, mail("verify_email", locale, user.Email, user.FirstName, linkTo("verify", link.Token),
                                      options_.verify_ttl, user.Email));
  // The error is returned as it came, not wrapped as Internal: Service::Register must still
  // recognise a duplicate address in it.
  auto created = repo_->CreateUserWithToken(user, link.Hash, millis(options_.verify_ttl), message);
  if (created) outbox_->Wake();
  return created;
}

// Does not ask whether mail is on, so a link sent earlier can still be redeemed after mail was
// turned off.
Error AccountLinks::VerifyEmail(const std::string& token) {
  const std::string digest = sha256Hex(token);
  auto found = repo_->FindToken(repositories::kPurposeVerifyEmail, digest);
  if (!found) {
    if (Is(found.error(), repositories::ErrNotFound)) return models::ErrInvalidToken;
    return models::Internal(found.error());
  }
  auto verified = repo_->VerifyEmail(digest, found->UserID);
  if (!verified) {
    if (Is(verified.error(), repositories::ErrNotFound)) return models::ErrInvalidToken;
    // An address that was free when the link was requested can be taken by the time it is opened.
    if (repositories::IsAlreadyExists(verified.error())) return models::ErrAlreadyExists;
    return models::Internal(verified.error());
  }
  return Ok();
}

Error AccountLinks::ResendVerification(const UUID& userID, const std::string& locale) {
  if (!options_.mail) return models::ErrMailUnavailable;
  auto user = users_->GetUserByID(userID);
  if (!user) return models::Internal(user.error());
  // Tested before a token is made, so a verified account causes no write and no mail.
  if (user->EmailVerifiedAt) return models::WithMessage(models::ErrBadRequest, "The address is verified already");
  ASSIGN_OR_RETURN(Link link, newLink());
  ASSIGN_OR_RETURN(auto message, mail("verify_email", locale, user->Email, user->FirstName,
                                      linkTo("verify", link.Token), options_.verify_ttl, user->Email));
  if (Error err = repo_->StoreToken(repositories::kPurposeVerifyEmail, link.Hash, user->ID, user->Email,
                                    millis(options_.verify_ttl), message)) {
    return models::Internal(err);
  }
  outbox_->Wake();
  return Ok();
}

Error AccountLinks::CheckPassword(const models::User& user, const std::string& password) const {
  // An empty password is refused without running bcrypt.
  if (password.empty() || !BcryptVerify(password, user.PasswordHash)) return models::ErrUnauthorized;
  return Ok();
}

Error AccountLinks::RequestEmailChange(const UUID& userID, const std::string& email, const std::string& currentPassword,
                                       const std::string& locale) {
  if (!options_.mail) return models::ErrMailUnavailable;
  auto user = users_->GetUserByID(userID);
  if (!user) return models::Internal(user.error());
  // Comes before the address is compared, so a wrong password gets the same answer whatever
  // address is asked for.
  if (Error err = CheckPassword(*user, currentPassword)) return err;
  // Compares exactly: going from "Ann@x" to "ann@x" counts as a change and continues.
  if (email == user->Email) return models::WithMessage(models::ErrBadRequest, "This is the account's address already");
  ASSIGN_OR_RETURN(Link link, newLink());
  // Both mails are made before anything is stored, so if either fails no change is pending. This
  // one, with the link, goes to the new address.
  ASSIGN_OR_RETURN(auto verify, mail("change_email", locale, email, user->FirstName, linkTo("verify", link.Token),
                                     options_.verify_ttl, email));
  ASSIGN_OR_RETURN(auto notice, mail("email_changing", locale, user->Email, user->FirstName, "", {}, email));
  // Stores the request only; the account keeps its old address until VerifyEmail redeems the
  // token.
  if (Error err = repo_->RequestEmailChange(user->ID, email, link.Hash, millis(options_.verify_ttl), verify, notice)) {
    if (repositories::IsAlreadyExists(err)) return models::ErrAlreadyExists;
    return models::Internal(err);
  }
  outbox_->Wake();
  return Ok();
}

Error AccountLinks::ChangePassword(const UUID& userID, const std::string& currentPassword,
                                   const std::string& newPassword, const UUID& keep, const std::string& locale) {
  auto user = users_->GetUserByID(userID);
  if (!user) return models::Internal(user.error());
  if (Error err = CheckPassword(*user, currentPassword)) return err;
  ASSIGN_OR_RETURN(std::string hash, HashNewPassword(newPassword));
  // Stays empty when mail is off: the password can still be changed, only without a notice.
  std::optional<repositories::OutboxMessage> notice;
  if (options_.mail) {
    ASSIGN_OR_RETURN(notice, mail("password_changed", locale, user->Email, user->FirstName, "", {}, user->Email));
  }
  // The other sessions end first: should the change fail after this, they
  // are signed out and the old password still works.
  if (auto ended = signins_->EndAllExcept(user->ID, keep); !ended) return models::Internal(ended.error());
  if (Error err = repo_->ChangePassword(user->ID, hash, notice)) return models::Internal(err);
  // With no notice stored there is nothing to send, and the outbox may be null.
  if (notice) outbox_->Wake();
  return Ok();
}

}  // namespace latchkey::services
