// Exchanges whose COMMIT went unanswered and could not be settled at once.
// The pair such an exchange issued is kept for a few minutes under the
// digest of the credential it replaces, sealed with a key derived from that
// credential, so that Redis holds nothing usable without it. A use of the
// credential that finds it spent looks at the transaction again: committed
// hands out the kept pair once, rolled back drops it (the use is then a
// replay like any other), and still undecided answers "try again". The
// next exchange of the credential reads the record with the writes it makes
// to Redis anyway and settles it before its own transaction (whose locks
// the undecided one may still hold): committed hands out the kept pair,
// rolled back drops it and lets the exchange go on.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <openssl/sha.h>
#include <boost/json.hpp>

#include "models/api_error.h"
#include "services/helpers.h"
#include "services/json_fields.h"
#include "services/service.h"
#include "util/secret_box.h"

namespace latchkey::services {
namespace {

// How long a kept pair waits for its credential to come back. A client that
// was answered 503 repeats within seconds; the window covers a store that
// stays unreachable a little longer.
constexpr std::chrono::minutes kUndecidedWindow{5};

// The sealing box: its key is SHA-256 of the credential under a label of its
// own, so that it is never the digest that names the Redis key.
SecretBox sealBox(const std::string& credential) {
  const std::string input = "latchkey undecided exchange\n" + credential;
  std::array<unsigned char, SecretBox::kKeyBytes> key{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), key.data());
  return SecretBox(key);
}

struct Kept {
  repositories::PendingSpend pending;
  UUID client{};
  UUID user{};
  UUID grant{};
  std::chrono::system_clock::time_point issued;
  TokenPair pair;
};

std::optional<Kept> decodeKept(std::string_view json, const std::string& credential) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::object& o = v.as_object();
  Kept k;
  const auto* xid = o.if_contains("xid");
  const auto* pid = o.if_contains("pid");
  const auto* issued = o.if_contains("issued_ms");
  const auto* sealed = o.if_contains("sealed");
  if (xid == nullptr || !xid->is_string() || pid == nullptr || !pid->is_int64() || issued == nullptr ||
      !issued->is_int64() || sealed == nullptr || !sealed->is_string() || !ReadUUIDMember(o, "client_id", k.client) ||
      !ReadUUIDMember(o, "user_id", k.user) || !ReadUUIDMember(o, "grant_id", k.grant)) {
    return std::nullopt;
  }
  k.pending.Xid = std::string(xid->as_string());
  k.pending.BackendPID = static_cast<int>(pid->as_int64());
  k.issued = std::chrono::system_clock::time_point(std::chrono::milliseconds(issued->as_int64()));
  auto opened = sealBox(credential).Open(sealed->as_string(), UndecidedExchangeKey(credential));
  if (!opened) return std::nullopt;
  boost::json::value p = boost::json::parse(*opened, ec);
  if (ec || !p.is_object()) return std::nullopt;
  const auto& po = p.as_object();
  const auto* access = po.if_contains("access_token");
  const auto* refresh = po.if_contains("refresh_token");
  const auto* expires = po.if_contains("expires_in");
  const auto* scope = po.if_contains("scope");
  const auto* id = po.if_contains("id_token");
  if (access == nullptr || !access->is_string() || refresh == nullptr || !refresh->is_string() || expires == nullptr ||
      !expires->is_int64() || scope == nullptr || !scope->is_string() || id == nullptr || !id->is_string()) {
    return std::nullopt;
  }
  k.pair.AccessToken = std::string(access->as_string());
  k.pair.RefreshToken = std::string(refresh->as_string());
  k.pair.TokenType = "Bearer";
  k.pair.ExpiresIn = expires->as_int64();
  k.pair.Scope = std::string(scope->as_string());
  k.pair.IDToken = std::string(id->as_string());
  return k;
}

// Nothing was spent by the kept exchange: its record and access token go.
void dropKept(db::RedisClient& redis, const std::string& key, const Kept& kept, const UUID& client) {
  const std::string member = sha256Hex(kept.pair.AccessToken);
  (void)redis.Pipeline({{"DEL", key},
                        {"DEL", AccessTokenKey(kept.pair.AccessToken)},
                        {"SREM", TokenSetKey(kept.user, client), member},
                        {"SREM", GrantTokenSetKey(kept.grant), member}});
}

}  // namespace

std::string UndecidedExchangeKey(const std::string& credential) {
  return "undecided_exchange:" + sha256Hex(credential);
}

void Service::keepUndecided(const std::string& credential, const repositories::PendingSpend& pending,
                            const TokenPair& pair, const UUID& clientID, const UUID& grantID) {
  boost::json::object secret;
  secret["access_token"] = pair.AccessToken;
  secret["refresh_token"] = pair.RefreshToken;
  secret["expires_in"] = pair.ExpiresIn;
  secret["scope"] = pair.Scope;
  secret["id_token"] = pair.IDToken;
  const std::string key = UndecidedExchangeKey(credential);
  auto sealed = sealBox(credential).Seal(boost::json::serialize(secret), key);
  if (!sealed || !pair.User) return;
  boost::json::object kept;
  kept["xid"] = pending.Xid;
  kept["pid"] = pending.BackendPID;
  kept["client_id"] = ToString(clientID);
  kept["user_id"] = ToString(pair.User->ID);
  kept["grant_id"] = ToString(grantID);
  kept["issued_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  kept["sealed"] = *sealed;
  // Without it, the credential's next use meets a spent credential if the
  // exchange did commit: the same answer as before this record existed.
  (void)redis_->Set(key, boost::json::serialize(kept), kUndecidedWindow);
}

Result<std::optional<TokenPair>> Service::settleUndecided(const std::string& credential,
                                                          const models::OAuthClient& client) {
  auto value = redis_->Get(UndecidedExchangeKey(credential));
  if (!value) return Fail(models::Internal(value.error()));
  if (!*value) return std::optional<TokenPair>();
  return settleKept(credential, **value, client.ID);
}

Result<std::optional<TokenPair>> Service::settleKept(const std::string& credential, const std::string& value,
                                                     const UUID& clientID) {
  const std::string key = UndecidedExchangeKey(credential);
  std::optional<Kept> kept = decodeKept(value, credential);
  // Not this client's: its exchange is refused on the usual path.
  if (kept && kept->client != clientID) return std::optional<TokenPair>();
  if (!kept) {
    (void)redis_->Del({key});
    return std::optional<TokenPair>();
  }
  switch (oauth_->SettleSpend(kept->pending)) {
    case repositories::SpendFate::kUnknown:
      return Fail(models::ErrUnavailable);
    case repositories::SpendFate::kRolledBack:
      dropKept(*redis_, key, *kept, clientID);
      return std::optional<TokenPair>();
    case repositories::SpendFate::kCommitted:
      break;
  }
  auto user = users_->GetUserByID(kept->user);
  if (!user) return Fail(models::Internal(user.error()));
  // Handed out once: of two repetitions racing here, the one that deletes
  // the record gets the pair, and the other one meets a spent credential.
  auto claimed = redis_->Del({key});
  if (!claimed) return Fail(models::Internal(claimed.error()));
  if (*claimed != 1) return std::optional<TokenPair>();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - kept->issued).count();
  kept->pair.ExpiresIn = std::max<std::int64_t>(kept->pair.ExpiresIn - elapsed, 0);
  kept->pair.User = std::move(*user);
  return std::optional<TokenPair>(std::move(kept->pair));
}

}  // namespace latchkey::services
