// The PostgreSQL store of the authorization server: clients, authorization
// codes, refresh tokens and consents. One statement per operation (two in one
// transaction for RevokeConsent); expiry, consumption and client checks are
// the callers'. Consuming and deleting report whether they changed a row, so
// a code or a refresh token is spent exactly once under concurrency.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/pg.h"
#include "models/records.h"
#include "repositories/errors.h"
#include "util/error.h"

namespace latchkey::repositories {

// Who stands behind an access token, read in one statement: whether its
// client is active (and then whether it is trusted), and its user.
struct TokenCaller {
  std::optional<bool> ClientTrusted;  // nullopt: the client is deactivated or gone
  std::optional<models::User> User;   // nullopt: the account is gone
};

// A token's caller with what introspection reports of its user: the
// positions held now (names in one locale, each with its permissions) and
// the permissions they grant together. Both lists are empty without a user.
struct TokenCallerGrants {
  TokenCaller Caller;
  std::vector<models::PositionLocalized> Positions;
  std::vector<models::Permission> Permissions;
};

// What one introspection reads beside the token's caller and grants: the
// active client that asks, by its identifier (absent when no active client
// has it), and the identifier of the token's client (absent when that client
// is deactivated or gone).
struct IntrospectionRead {
  std::optional<models::OAuthClient> Asker;
  TokenCallerGrants Token;
  std::optional<std::string> TokenClientID;
};

// An exchange's first read, in one statement: the active client with the
// presented identifier, the code or refresh token with the presented digest,
// and the credential's user; each absent when no row has it.
template <class Credential>
struct ExchangeRead {
  std::optional<models::OAuthClient> Client;
  std::optional<Credential> Row;
  std::optional<models::User> User;
};

// The refresh token a revocation found: whom it was issued to and its family.
struct FoundRefreshToken {
  UUID UserID;
  UUID ClientID;
  UUID GrantID;
};

// What became of spending a code or a refresh token together with storing
// its successor: both done, nothing done because it was spent already, or
// undecided: the COMMIT went unanswered and a look right after could not tell
// (Pending names the transaction for a later look, SettleSpend).
struct PendingSpend {
  std::string Xid;
  int BackendPID = 0;
};
struct SpendResult {
  enum Kind { kStored, kAlreadySpent, kUndecided };
  Kind Outcome = kStored;
  PendingSpend Pending;
};
enum class SpendFate { kCommitted, kRolledBack, kUnknown };

// A consent's use: the user's and the client's (row) ids, and when.
struct ConsentUse {
  UUID user_id;
  UUID client_id;
  Time at;
};

class OAuthRepo {
 public:
  virtual ~OAuthRepo() = default;
  virtual Result<models::OAuthClient> GetOAuthClientByClientID(const std::string& client_id) = 0;
  virtual Result<models::OAuthClient> GetOAuthClientByID(const UUID& id) = 0;
  virtual Result<TokenCaller> GetTokenCaller(const UUID& user_id, const UUID& client_id) = 0;
  // The asking client (by asker_client_id), the token's caller and the
  // user's grants in one statement; locale as for the position names of
  // PositionRepo::GetUserPositions. A nil user_id reads no user.
  virtual Result<IntrospectionRead> ReadIntrospection(const std::string& asker_client_id, const UUID& user_id,
                                                      const UUID& client_id, const std::string& locale) = 0;
  virtual Result<models::AuthorizationCodeRow> CreateAuthorizationCode(const models::AuthorizationCodeRow& row) = 0;
  virtual Result<models::AuthorizationCodeRow> GetAuthorizationCodeByHash(const std::string& code_hash) = 0;
  // True when this call marked the code consumed; false when it was consumed
  // already (or unknown).
  virtual Result<bool> ConsumeAuthorizationCodeByID(const UUID& id) = 0;
  virtual Result<ExchangeRead<models::AuthorizationCodeRow>> ReadCodeExchange(const std::string& client_id,
                                                                              const std::string& code_hash) = 0;
  virtual Result<ExchangeRead<models::RefreshTokenRow>> ReadRefreshExchange(const std::string& client_id,
                                                                            const std::string& token_hash) = 0;
  virtual Result<models::RefreshTokenRow> CreateRefreshToken(const models::RefreshTokenRow& row) = 0;
  virtual Result<models::RefreshTokenRow> GetRefreshTokenByHash(const std::string& token_hash) = 0;
  // True when this call deleted the row.
  virtual Result<bool> DeleteRefreshTokenByID(const UUID& id) = 0;
  // Spends the code (or the refresh token) and stores the refresh token that
  // replaces it in one transaction. A COMMIT without an answer is settled
  // before these return (a short look of its own, past the request's
  // deadline): a rollback is a failure, and only what that look cannot tell
  // is kUndecided.
  virtual Result<SpendResult> ExchangeAuthorizationCode(const UUID& code_id, const models::RefreshTokenRow& first) = 0;
  virtual Result<SpendResult> RotateRefreshToken(const UUID& spent_id, const models::RefreshTokenRow& next) = 0;
  // Looks again at an undecided spend, within a short budget of its own.
  virtual SpendFate SettleSpend(const PendingSpend& pending) = 0;
  // Deletes the unspent refresh tokens of a token family (spent ones stay
  // until they expire, so that their reuse is still recognised) and returns
  // how many it deleted. It excludes the two calls above for the same
  // family: it waits for those already running and deletes what they
  // stored, and those that come after it find their credential gone.
  virtual Result<std::int64_t> EndGrant(const UUID& grant_id) = 0;
  // Revokes the refresh token with token_hash when client_id holds it: ends
  // its family as EndGrant does and deletes the token itself (spent or not),
  // in one round trip. nullopt when no token has the digest; a token of
  // another client is returned as found and left alone. A token that a
  // concurrent call removed between the look and the deletion is no error.
  virtual Result<std::optional<FoundRefreshToken>> RevokeRefreshToken(const std::string& token_hash,
                                                                      const UUID& client_id) = 0;
  // Deletes every code and refresh token of a client (spent ones too: the
  // families end as a whole) and returns how many unspent refresh tokens it
  // deleted.
  virtual Result<std::int64_t> EndClientGrants(const UUID& client_id) = 0;
  [[nodiscard]] virtual Error DeleteRefreshTokensByUserID(const UUID& user_id) = 0;
  [[nodiscard]] virtual Error RecordUserConsent(const UUID& user_id, const UUID& client_id,
                                                const models::ScopeList& scopes) = 0;
  virtual Result<models::StoreList<models::UserConsent>> GetUserConsents(const UUID& user_id) = 0;
  [[nodiscard]] virtual Error UpdateConsentLastUsed(const UUID& user_id, const UUID& client_id) = 0;
  // The same for many consents at once, each with the time of its use (a
  // later time than the one stored only).
  [[nodiscard]] virtual Error UpdateConsentsLastUsed(std::span<const ConsentUse> uses) = 0;
  virtual Result<models::StoreList<models::UserConsent>> GetUserConsentsByClientID(const UUID& user_id,
                                                                                   const UUID& client_id) = 0;
  [[nodiscard]] virtual Error RevokeConsent(const UUID& user_id, const UUID& client_id,
                                            const std::optional<UUID>& revoked_by) = 0;
  [[nodiscard]] virtual Error UpsertClient(const models::OAuthClient& client) = 0;

  // Client administration. These see inactive clients too; a client that is
  // not there is ErrNotFound.
  // "failed to create OAuth client: %w"; an existing client_id fails with the
  // unique violation (SQLSTATE 23505) as its cause.
  virtual Result<models::OAuthClient> CreateOAuthClient(const models::OAuthClient& client) = 0;
  // Every client, newest first.
  virtual Result<models::StoreList<models::OAuthClient>> ListClients() = 0;
  virtual Result<models::OAuthClient> GetAnyClientByClientID(const std::string& client_id) = 0;
  // Writes name, the lists, trusted, is_active and the OpenID choices of the client with
  // client.ClientID and returns the stored record.
  virtual Result<models::OAuthClient> UpdateClient(const models::OAuthClient& client) = 0;
  [[nodiscard]] virtual Error SetClientSecret(const std::string& client_id, const std::string& stored_secret) = 0;
  // Deletes the client; its codes, refresh tokens and consents go with it.
  [[nodiscard]] virtual Error DeleteClient(const std::string& client_id) = 0;
  // Initial access tokens for client registration, by digest: uses
  // registrations (any number when absent) until expires_at (for good when
  // absent). Spending takes one use and tells whether there was one left.
  [[nodiscard]] virtual Error CreateRegistrationToken(const std::string& token_hash, std::optional<int> uses,
                                                      std::optional<Time> expires_at) = 0;
  virtual Result<bool> SpendRegistrationToken(const std::string& token_hash) = 0;
};

class OAuthRepository : public OAuthRepo {
 public:
  explicit OAuthRepository(std::shared_ptr<db::PgPool> pool) : pool_(std::move(pool)) {}

  Result<models::OAuthClient> GetOAuthClientByClientID(const std::string& client_id) override;
  Result<models::OAuthClient> GetOAuthClientByID(const UUID& id) override;
  Result<TokenCaller> GetTokenCaller(const UUID& user_id, const UUID& client_id) override;
  Result<IntrospectionRead> ReadIntrospection(const std::string& asker_client_id, const UUID& user_id,
                                              const UUID& client_id, const std::string& locale) override;
  Result<models::AuthorizationCodeRow> CreateAuthorizationCode(const models::AuthorizationCodeRow& row) override;
  Result<models::AuthorizationCodeRow> GetAuthorizationCodeByHash(const std::string& code_hash) override;
  Result<bool> ConsumeAuthorizationCodeByID(const UUID& id) override;
  Result<ExchangeRead<models::AuthorizationCodeRow>> ReadCodeExchange(const std::string& client_id,
                                                                      const std::string& code_hash) override;
  Result<ExchangeRead<models::RefreshTokenRow>> ReadRefreshExchange(const std::string& client_id,
                                                                    const std::string& token_hash) override;
  Result<models::RefreshTokenRow> CreateRefreshToken(const models::RefreshTokenRow& row) override;
  Result<models::RefreshTokenRow> GetRefreshTokenByHash(const std::string& token_hash) override;
  Result<bool> DeleteRefreshTokenByID(const UUID& id) override;
  Result<SpendResult> ExchangeAuthorizationCode(const UUID& code_id, const models::RefreshTokenRow& first) override;
  Result<SpendResult> RotateRefreshToken(const UUID& spent_id, const models::RefreshTokenRow& next) override;
  SpendFate SettleSpend(const PendingSpend& pending) override;
  Result<std::int64_t> EndGrant(const UUID& grant_id) override;
  Result<std::optional<FoundRefreshToken>> RevokeRefreshToken(const std::string& token_hash,
                                                              const UUID& client_id) override;
  Result<std::int64_t> EndClientGrants(const UUID& client_id) override;
  [[nodiscard]] Error DeleteRefreshTokensByUserID(const UUID& user_id) override;
  [[nodiscard]] Error RecordUserConsent(const UUID& user_id, const UUID& client_id,
                                        const models::ScopeList& scopes) override;
  Result<models::StoreList<models::UserConsent>> GetUserConsents(const UUID& user_id) override;
  [[nodiscard]] Error UpdateConsentLastUsed(const UUID& user_id, const UUID& client_id) override;
  [[nodiscard]] Error UpdateConsentsLastUsed(std::span<const ConsentUse> uses) override;
  Result<models::StoreList<models::UserConsent>> GetUserConsentsByClientID(const UUID& user_id,
                                                                           const UUID& client_id) override;
  [[nodiscard]] Error RevokeConsent(const UUID& user_id, const UUID& client_id,
                                    const std::optional<UUID>& revoked_by) override;
  [[nodiscard]] Error UpsertClient(const models::OAuthClient& client) override;
  Result<models::OAuthClient> CreateOAuthClient(const models::OAuthClient& client) override;
  Result<models::StoreList<models::OAuthClient>> ListClients() override;
  Result<models::OAuthClient> GetAnyClientByClientID(const std::string& client_id) override;
  Result<models::OAuthClient> UpdateClient(const models::OAuthClient& client) override;
  [[nodiscard]] Error SetClientSecret(const std::string& client_id, const std::string& stored_secret) override;
  [[nodiscard]] Error DeleteClient(const std::string& client_id) override;
  [[nodiscard]] Error CreateRegistrationToken(const std::string& token_hash, std::optional<int> uses,
                                              std::optional<Time> expires_at) override;
  Result<bool> SpendRegistrationToken(const std::string& token_hash) override;

 private:
  std::shared_ptr<db::PgPool> pool_;
};

std::shared_ptr<OAuthRepository> NewOAuthRepository(std::shared_ptr<db::PgPool> pool);

}  // namespace latchkey::repositories
