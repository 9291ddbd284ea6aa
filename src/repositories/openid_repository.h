// The PostgreSQL store of what ID tokens say about a token family's sign-in:
// its time, the client's nonce and the sign-in session it was issued under,
// one row per family of an openid request or of a sign-in session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pg.h"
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

class OpenIDRepo {
 public:
  virtual ~OpenIDRepo() = default;
  [[nodiscard]] virtual Error CreateOpenIDGrant(const OpenIDGrantRow& row) = 0;
  // ErrNotFound when the family has no row.
  virtual Result<OpenIDGrantRow> GetOpenIDGrant(const UUID& grant_id) = 0;
  // The token families issued under the sign-in session sid.
  virtual Result<std::vector<UUID>> GrantsOfSigninSession(const UUID& sid) = 0;
};

class OpenIDRepository final : public OpenIDRepo {
 public:
  explicit OpenIDRepository(std::shared_ptr<db::PgPool> pool) : pool_(std::move(pool)) {}
  [[nodiscard]] Error CreateOpenIDGrant(const OpenIDGrantRow& row) override;
  Result<OpenIDGrantRow> GetOpenIDGrant(const UUID& grant_id) override;
  Result<std::vector<UUID>> GrantsOfSigninSession(const UUID& sid) override;

 private:
  std::shared_ptr<db::PgPool> pool_;
};

}  // namespace latchkey::repositories
