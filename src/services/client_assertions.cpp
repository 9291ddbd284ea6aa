/*
 * Verifies the signed JWTs clients authenticate with, and vets the key sets they register.
 * Verification decodes the header, uses it to pick among the client's registered keys, and reads
 * the claims only once a signature has held. Every refusal becomes the same ErrInvalidClient, so a
 * caller cannot tell which check failed. JWKSProblem, by contrast, names the exact problem for
 * whoever registers the set. Both paths read keys through jose::Key::FromJWK, so what registration
 * accepts is what verification can later load.
 */
#include "services/client_assertions.h"

#include <cmath>
#include <exception>
#include <optional>
#include <set>

#include <boost/json.hpp>

#include "jose/jws.h"
#include "jose/key.h"
#include "services/service.h"
#include "util/base64url.h"
#include "util/text.h"

namespace latchkey::services {
namespace {

// The message in JWKSProblem spells this limit out as 10, so the two must change together.
constexpr std::size_t kMaxKeys = 10;
constexpr std::size_t kMaxJTILength = 256;
// Clocks of client and service may differ this much for nbf and iat.
constexpr std::chrono::seconds kClockLeeway{30};

std::optional<boost::json::object> parseObject(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// The decoded JSON object of one dot-separated part of a compact JWS.
std::optional<boost::json::object> jwsPart(std::string_view jws, int index) {
  // Each round drops one part and its dot: for "h.p.s", index 1 leaves "p.s", and the decoding
  // below takes "p". Too few dots give nullopt.
  for (int i = 0; i < index; ++i) {
    std::size_t dot = jws.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    jws.remove_prefix(dot + 1);
  }
  auto bytes = Base64URLDecode(jws.substr(0, jws.find('.')));
  if (!bytes) return std::nullopt;
  return parseObject(*bytes);
}

// A missing member and one of another type both read as empty, so callers refuse them with a
// single empty or inequality check.
std::string stringOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A NumericDate claim as a time; nullopt when absent or not a number.
std::optional<Time> timeClaim(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  double seconds = 0;
  // Boost.JSON keeps a parsed number as int64, uint64 or double depending on its form, so all
  // three are accepted; 1700000000 and 1.7e9 give the same time.
  if (v->is_int64()) {
    seconds = static_cast<double>(v->as_int64());
  } else if (v->is_uint64()) {
    seconds = static_cast<double>(v->as_uint64());
  } else if (v->is_double()) {
    seconds = v->as_double();
  } else {
    return std::nullopt;
  }
  // Beyond any date a clock reads; keeps the conversion defined.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 253402300799.0) return std::nullopt;
  return Time(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)));
}

// The aud claim may be one string or an array. One exact match is enough, array elements that are
// not strings are skipped, and an empty audiences list matches nothing.
bool audienceMatches(const boost::json::object& claims, const std::vector<std::string>& audiences) {
  const auto* aud = claims.if_contains("aud");
  if (aud == nullptr) return false;
  auto known = [&](const boost::json::value& v) {
    if (!v.is_string()) return false;
    for (const auto& a : audiences) {
      if (v.as_string() == a) return true;
    }
    return false;
  };
  if (aud->is_string()) return known(*aud);
  if (!aud->is_array()) return false;
  for (const auto& v : aud->as_array()) {
    if (known(v)) return true;
  }
  return false;
}

// The keys of a stored JWK set with their kids ("" without one); keys that
// do not read are left out (the set was checked when it was registered).
std::vector<std::pair<std::string, jose::Key>> keysOf(std::string_view jwks) {
  std::vector<std::pair<std::string, jose::Key>> out;
  auto set = parseObject(jwks);
  if (!set) return out;
  const auto* keys = set->if_contains("keys");
  if (keys == nullptr || !keys->is_array()) return out;
  for (const auto& k : keys->as_array()) {
    if (!k.is_object()) continue;
    auto key = jose::Key::FromJWK(k.as_object());
    // A key with a private part is left out as well, even if it reads correctly.
    if (key && !key->HasPrivate()) out.emplace_back(stringOf(k.as_object(), "kid"), std::move(*key));
  }
  return out;
}

// The header is still unproven here, so its kid and alg only narrow the choice among registered
// keys and never supply one. Without a kid, each key of the right algorithm is tried in turn.
bool signedByClient(const models::OAuthClient& client, std::string_view assertion, const boost::json::object& header) {
  const std::string kid = stringOf(header, "kid");
  const auto alg = jose::ParseAlgorithm(stringOf(header, "alg"));
  if (!alg) return false;
  for (const auto& [keyID, key] : keysOf(client.JWKS)) {
    // A kid in the header must match exactly; a registered key without a kid is then passed over.
    if (!kid.empty() && keyID != kid) continue;
    if (key.Alg() != *alg) continue;
    if (jose::VerifyCompact(key, assertion)) return true;
  }
  return false;
}

}  // namespace

Result<ClientAssertion> VerifyClientAssertion(const models::OAuthClient& client, std::string_view assertion,
                                              const std::vector<std::string>& audiences, Time now) {
  // Exceptions thrown while decoding or verifying end as an ordinary refusal instead of reaching
  // the caller.
  try {
    auto header = jwsPart(assertion, 0);
    if (!header || !signedByClient(client, assertion, *header)) return Fail(ErrInvalidClient);
    auto claims = jwsPart(assertion, 1);
    if (!claims) return Fail(ErrInvalidClient);
    if (stringOf(*claims, "iss") != client.ClientID || stringOf(*claims, "sub") != client.ClientID) {
      return Fail(ErrInvalidClient);
    }
    if (!audienceMatches(*claims, audiences)) return Fail(ErrInvalidClient);
    auto exp = timeClaim(*claims, "exp");
    // No leeway applies to exp. With now at 1000 seconds, 1001 to 1300 pass, while 1000 and 1301
    // are refused, so the returned Expiry is always later than now and gives the caller a positive
    // time to keep the jti.
    if (!exp || *exp <= now || *exp > now + kMaxAssertionLifetime) return Fail(ErrInvalidClient);
    // Both claims are optional, but one that is present and unreadable is refused rather than
    // ignored. With now at 1000 seconds, 1030 passes and 1031 does not.
    for (const char* notLater : {"nbf", "iat"}) {
      if (!claims->contains(notLater)) continue;
      auto t = timeClaim(*claims, notLater);
      if (!t || *t > now + kClockLeeway) return Fail(ErrInvalidClient);
    }
    std::string jti = stringOf(*claims, "jti");
    // Without a jti the caller would have nothing to record against a second use.
    if (jti.empty() || jti.size() > kMaxJTILength) return Fail(ErrInvalidClient);
    return ClientAssertion{std::move(jti), *exp};
  } catch (const std::exception&) {
    return Fail(ErrInvalidClient);
  }
}

std::string AssertionSubject(std::string_view assertion) {
  try {
    auto claims = jwsPart(assertion, 1);
    if (!claims) return "";
    std::string sub = stringOf(*claims, "sub");
    return sub.empty() ? stringOf(*claims, "iss") : sub;
  } catch (const std::exception&) {
    return "";
  }
}

std::string JWKSProblem(std::string_view jwks) {
  std::optional<boost::json::object> set;
  // An exception leaves set empty, so it is reported below like any other text that is not a JSON
  // object.
  try {
    set = parseObject(jwks);
  } catch (const std::exception&) {
  }
  if (!set) return "must be a JSON object with the member keys";
  const auto* keys = set->if_contains("keys");
  if (keys == nullptr || !keys->is_array() || keys->as_array().empty() || keys->as_array().size() > kMaxKeys) {
    return "must hold 1 to 10 keys in its member keys";
  }
  std::set<std::string> kids;
  for (const auto& k : keys->as_array()) {
    if (!k.is_object()) return "holds a key that is not a JSON object";
    const auto& jwk = k.as_object();
    // Checked before the key is read, so that a private key gets its own message.
    if (jwk.contains("d")) return "holds a private key; register only public keys";
    // A key without use is accepted; "enc" or a value that is not a string is refused.
    if (const auto* use = jwk.if_contains("use"); use != nullptr && !(use->is_string() && use->as_string() == "sig")) {
      return "holds a key whose use is not sig";
    }
    if (!jose::Key::FromJWK(jwk)) {
      return "holds a key that is not an RSA key of 2048 bits or more, a P-256 key or an Ed25519 key";
    }
    std::string kid = stringOf(jwk, "kid");
    // Keys without a kid are exempt, so several may stand in one set; insert reports false for a
    // kid already seen.
    if (!kid.empty() && !kids.insert(kid).second) return "holds the kid " + Quoted(kid) + " twice";
  }
  return "";
}

}  // namespace latchkey::services
