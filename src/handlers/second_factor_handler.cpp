#include "handlers/second_factor_handler.h"

#include <boost/json.hpp>

#include "handlers/caller.h"
#include "models/api_error.h"
#include "models/inputs.h"
#include "util/base64url.h"
#include "util/time.h"

namespace latchkey::handlers {
namespace {

constexpr std::size_t kMaxPasskeyName = 64;

boost::json::array codesJSON(const std::vector<std::string>& codes) {
  boost::json::array a;
  for (const auto& c : codes) a.emplace_back(c);
  return a;
}

void answerSecret(http::Context& c, int status, const boost::json::object& o) {
  c.SetHeader("Cache-Control", "no-store");
  c.JSON(status, o);
}

// The caller's account as the bearer check read it, else from the store.
std::optional<models::User> callerAccount(http::Context& c, services::Service& svc, const UUID& id) {
  if (const auto* read = c.Caller<models::User>(); read && read->ID == id) return *read;
  auto user = svc.GetUserByID(id);
  if (!user) {
    c.AttachError(models::ErrNotFound);
    return std::nullopt;
  }
  return std::move(*user);
}

// A base64url member decoded, or nullopt (bad request attached).
std::optional<std::string> binaryMember(http::Context& c, const boost::json::object& o, std::string_view name) {
  auto text = models::GetRequiredString(o, name);
  std::optional<std::string> bytes = text ? Base64URLDecode(*text) : std::nullopt;
  if (!bytes) {
    c.AttachError(models::WithMessage(models::ErrBadRequest, std::string(name) + " must be base64url"));
  }
  return bytes;
}

}  // namespace

boost::json::object PasskeyJSON(const repositories::PasskeyRow& p) {
  boost::json::object o;
  o["id"] = ToString(p.ID);
  o["name"] = p.Name;
  o["synced"] = p.BackupEligible;
  o["created_at"] = FormatRFC3339(p.CreatedAt);
  o["last_used_at"] = p.LastUsedAt ? boost::json::value(FormatRFC3339(*p.LastUsedAt)) : boost::json::value(nullptr);
  return o;
}

boost::json::object TOTPEnrolmentJSON(const services::SecondFactors::TOTPEnrolment& e) {
  return {{"secret", e.Secret}, {"otpauth_uri", e.URI}, {"qr_code", e.QRCode}};
}

namespace {

boost::json::array passkeysJSON(const std::vector<repositories::PasskeyRow>& passkeys) {
  boost::json::array list;
  for (const auto& p : passkeys) list.push_back(PasskeyJSON(p));
  return list;
}

}  // namespace

void SecondFactorHandler::Summary(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto summary = factors_->Summary(*id);
  if (!summary) return c.AttachError(summary.error());
  auto passkeys = factors_->ListPasskeys(*id);
  if (!passkeys) return c.AttachError(passkeys.error());
  c.JSON(200, boost::json::object{{"enabled", summary->Any()},
                                  {"totp", summary->TOTP},
                                  {"recovery_codes_left", summary->RecoveryCodesLeft},
                                  {"passkeys", passkeysJSON(*passkeys)}});
}

void SecondFactorHandler::StartTOTP(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto user = callerAccount(c, *svc_, *id);
  if (!user) return;
  auto enrolment = factors_->StartTOTP(*user);
  if (!enrolment) return c.AttachError(enrolment.error());
  answerSecret(c, 200, TOTPEnrolmentJSON(*enrolment));
}

void SecondFactorHandler::ConfirmTOTP(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto body = models::ParseJSONObject(c.Body());
  auto code = body ? models::GetRequiredString(*body, "code") : Result<std::string>(Fail(models::ErrBadRequest));
  if (!code) return c.AttachError(models::WithMessage(models::ErrBadRequest, "code is required"));
  auto codes = factors_->ConfirmTOTP(*id, *code);
  if (!codes) return c.AttachError(codes.error());
  boost::json::object o{{"totp", true}};
  if (!codes->empty()) o["recovery_codes"] = codesJSON(*codes);
  answerSecret(c, 200, o);
}

void SecondFactorHandler::RemoveTOTP(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  if (Error err = factors_->RemoveTOTP(*id)) return c.AttachError(std::move(err));
  c.Status(204);
}

void SecondFactorHandler::RegenerateRecoveryCodes(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto codes = factors_->RegenerateRecoveryCodes(*id);
  if (!codes) return c.AttachError(codes.error());
  answerSecret(c, 200, {{"recovery_codes", codesJSON(*codes)}});
}

void SecondFactorHandler::PasskeyOptions(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto user = callerAccount(c, *svc_, *id);
  if (!user) return;
  auto options = factors_->PasskeyRegistrationOptions(*user);
  if (!options) return c.AttachError(options.error());
  answerSecret(c, 200, *options);
}

void SecondFactorHandler::RegisterPasskey(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto body = models::ParseJSONObject(c.Body());
  if (!body) return c.AttachError(models::ErrBadRequest);
  auto name = models::GetString(*body, "name");
  std::string label = name && *name ? std::move(**name) : std::string("Passkey");
  if (!name || label.empty() || label.size() > kMaxPasskeyName) {
    return c.AttachError(models::WithMessage(models::ErrBadRequest, "name must have 1 to 64 bytes"));
  }
  auto clientData = binaryMember(c, *body, "client_data_json");
  if (!clientData) return;
  auto attestation = binaryMember(c, *body, "attestation_object");
  if (!attestation) return;
  auto registered = factors_->RegisterPasskey(*id, label, {std::move(*clientData), std::move(*attestation)});
  if (!registered) return c.AttachError(registered.error());
  boost::json::object o = PasskeyJSON(registered->Passkey);
  if (!registered->RecoveryCodes.empty()) o["recovery_codes"] = codesJSON(registered->RecoveryCodes);
  answerSecret(c, 201, o);
}

void SecondFactorHandler::ListPasskeys(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto passkeys = factors_->ListPasskeys(*id);
  if (!passkeys) return c.AttachError(passkeys.error());
  c.JSON(200, passkeysJSON(*passkeys));
}

void SecondFactorHandler::RemovePasskey(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto passkey = ParseUUID(c.Param("id"));
  if (!passkey) return c.AttachError(models::ErrNotFound);
  if (Error err = factors_->RemovePasskey(*id, *passkey)) return c.AttachError(std::move(err));
  c.Status(204);
}

}  // namespace latchkey::handlers
