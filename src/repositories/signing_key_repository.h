// The PostgreSQL store of the signing keys: their public JWK, their sealed
// private key and the times that decide when each is published, signs and
// retires. The repository only keeps rows; which key signs is decided above.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pg.h"
#include "util/error.h"
#include "util/time.h"

namespace latchkey::repositories {

struct SigningKeyRow {
  std::string Kid;  // the key's RFC 7638 thumbprint
  std::string Alg;  // "RS256", "ES256" or "EdDSA"
  std::int64_t Generation = 0;
  std::string PublicJWK;   // JSON text
  std::string PrivateKey;  // sealed PKCS#8 PEM
  Time CreatedAt{};        // published from here on
  Time NotBefore{};        // signs from here
  Time NotAfter{};         // until here
  std::optional<Time> RevokedAt;
};

// A new end of a key's signing time.
struct SigningKeyEnd {
  std::string Kid;
  Time NotAfter{};
};

class SigningKeyRepo {
 public:
  virtual ~SigningKeyRepo() = default;
  // Every key, by algorithm and generation.
  virtual Result<std::vector<SigningKeyRow>> ListSigningKeys() = 0;
  // Adds row and, in the same transaction, moves the ends; false, with
  // nothing changed, when the algorithm has that generation already.
  virtual Result<bool> AddSigningKey(const SigningKeyRow& row, const std::vector<SigningKeyEnd>& ends) = 0;
  // Marks an unrevoked key revoked at; ErrNotFound when there is none.
  [[nodiscard]] virtual Error RevokeSigningKey(const std::string& kid, Time at) = 0;
};

class SigningKeyRepository final : public SigningKeyRepo {
 public:
  explicit SigningKeyRepository(std::shared_ptr<db::PgPool> pool) : pool_(std::move(pool)) {}
  Result<std::vector<SigningKeyRow>> ListSigningKeys() override;
  Result<bool> AddSigningKey(const SigningKeyRow& row, const std::vector<SigningKeyEnd>& ends) override;
  [[nodiscard]] Error RevokeSigningKey(const std::string& kid, Time at) override;

 private:
  std::shared_ptr<db::PgPool> pool_;
};

std::shared_ptr<SigningKeyRepository> NewSigningKeyRepository(std::shared_ptr<db::PgPool> pool);

}  // namespace latchkey::repositories
