// The account's own second factors over the account API: the authenticator
// app's enrolment, recovery codes and passkeys. Answers that carry a secret
// (an app's secret, recovery codes) are marked no-store.
#pragma once

#include <memory>

#include "http/context.h"
#include "services/second_factors.h"
#include "services/service.h"

namespace latchkey::handlers {

class SecondFactorHandler {
 public:
  SecondFactorHandler(std::shared_ptr<services::Service> svc, std::shared_ptr<services::SecondFactors> factors)
      : svc_(std::move(svc)), factors_(std::move(factors)) {}

  void Summary(http::Context& c);
  void StartTOTP(http::Context& c);
  void ConfirmTOTP(http::Context& c);
  void RemoveTOTP(http::Context& c);
  void RegenerateRecoveryCodes(http::Context& c);
  void PasskeyOptions(http::Context& c);
  void RegisterPasskey(http::Context& c);
  void ListPasskeys(http::Context& c);
  void RemovePasskey(http::Context& c);

 private:
  std::shared_ptr<services::Service> svc_;
  std::shared_ptr<services::SecondFactors> factors_;
};

// The JSON form of a passkey: id, name, created_at, last_used_at, and
// whether it may be synced; never its key.
boost::json::object PasskeyJSON(const repositories::PasskeyRow& p);
// An authenticator app waiting for its first code: secret, otpauth_uri and
// qr_code, as the account page and the sign-in page get it.
boost::json::object TOTPEnrolmentJSON(const services::SecondFactors::TOTPEnrolment& e);

}  // namespace latchkey::handlers
