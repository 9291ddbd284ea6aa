// Client assertions: a JWT that a client signs with a key of its registered
// JWK set to prove who it is (private_key_jwt). Verification checks the
// signature against the client's keys and the claims against the service; the
// one-time use of its jti is the caller's to record, for as long as the
// assertion would be valid.
//
//   ASSIGN_OR_RETURN(ClientAssertion a, VerifyClientAssertion(client, jwt, audiences, Now()));
//   ... SET "client_assertion:" + digest NX until a.Expiry ...
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "util/error.h"
#include "util/time.h"

namespace latchkey::services {

inline constexpr std::string_view kJWTBearerAssertionType = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
// The longest an assertion may be valid from the moment it is presented.
inline constexpr std::chrono::seconds kMaxAssertionLifetime{300};

struct ClientAssertion {
  std::string JTI;
  Time Expiry{};
};

// Checks a compact JWS: signed (RS256, ES256 or EdDSA) by a key of the
// client's JWKS (the one its kid names, else any of the header's algorithm),
// iss and sub the client's identifier, aud naming one of audiences, exp
// after now and at most kMaxAssertionLifetime later, nbf and iat not in the
// future, and a jti. ErrInvalidClient otherwise.
Result<ClientAssertion> VerifyClientAssertion(const models::OAuthClient& client, std::string_view assertion,
                                              const std::vector<std::string>& audiences, Time now);

// The client an assertion claims to come from (its sub, else its iss),
// read without any check; empty when it names none.
std::string AssertionSubject(std::string_view assertion);

// The problem with a JWK set a client registers, as a sentence for the
// caller; empty when it holds: a JSON object whose "keys" are 1 to 10
// public keys of the three algorithms, kids (when given) unique.
std::string JWKSProblem(std::string_view jwks);

}  // namespace latchkey::services
