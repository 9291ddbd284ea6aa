// The PostgreSQL store of what ID tokens say about a token family's sign-in:
// its time, the client's nonce and the sign-in session it was issued under,
// one row per family of an openid request or of a sign-in session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pg.h"
#include "repositories/outbox_repository.h"
#include "util/error.h"
#include "util/time.h"
#include "util/uuid.h"

namespace latchkey::repositories {

struct OpenIDGrantRow {
  UUID GrantID{};
  Time AuthTime{};
  std::string Nonce;  // empty when the client sent none
  // How the user signed in, as RFC 8176 amr values ("pwd", "otp", "mfa", ...).
  std::vector<std::string> Amr{"pwd"};
  // The sign-in session the family was issued under; nullopt without one.
  std::optional<UUID> SID;
};

// A token family issued under a sign-in session, with its client's choices
// for signing out.
struct SessionFamilyRow {
  UUID GrantID{};
  UUID UserID{};
  UUID ClientRecordID{};  // oauth_clients.id
  std::string ClientID;   // its client_id
  std::string Scopes;     // raw JSON, as granted
  std::string BackchannelLogoutURI;
  std::string Alg;  // the client's id_token_signed_response_alg
};

class OpenIDRepo {
 public:
  virtual ~OpenIDRepo() = default;
  [[nodiscard]] virtual Error CreateOpenIDGrant(const OpenIDGrantRow& row) = 0;
  // ErrNotFound when the family has no row.
  virtual Result<OpenIDGrantRow> GetOpenIDGrant(const UUID& grant_id) = 0;
  // The families issued under the sign-in session sid that still have a
  // code or a refresh token (of a client that is still registered).
  virtual Result<std::vector<SessionFamilyRow>> FamiliesOfSigninSession(const UUID& sid) = 0;
  // Ends the user's sign-in session sid and stores the notices of its end,
  // in one transaction. Ending a session that is gone already is no error.
  [[nodiscard]] virtual Error EndSigninSession(const UUID& sid, const UUID& user_id,
                                               const std::vector<OutboxMessage>& notices) = 0;
};

class OpenIDRepository final : public OpenIDRepo {
 public:
  explicit OpenIDRepository(std::shared_ptr<db::PgPool> pool) : pool_(std::move(pool)) {}
  [[nodiscard]] Error CreateOpenIDGrant(const OpenIDGrantRow& row) override;
  Result<OpenIDGrantRow> GetOpenIDGrant(const UUID& grant_id) override;
  Result<std::vector<SessionFamilyRow>> FamiliesOfSigninSession(const UUID& sid) override;
  [[nodiscard]] Error EndSigninSession(const UUID& sid, const UUID& user_id,
                                       const std::vector<OutboxMessage>& notices) override;

 private:
  std::shared_ptr<db::PgPool> pool_;
};

}  // namespace latchkey::repositories
