// JWS compact serialization over a jose::Key: signing and verification of
// "header.payload.signature". Verification takes the algorithm from the key,
// never from the token, so a token cannot choose a weaker check ("none" or
// another algorithm than the key's is refused).
//
//   ASSIGN_OR_RETURN(std::string jwt, jose::SignJWT(key, kid, claims));
//   ASSIGN_OR_RETURN(jose::VerifiedJWS v, jose::VerifyCompact(key, jwt));
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "jose/key.h"
#include "util/error.h"

namespace latchkey::jose {

// Not three base64url parts, or a header that is no JSON object.
extern const Error ErrMalformedJWS;
// The header names another algorithm than the key's, asks for an extension
// ("crit"), or the signature does not verify under the key.
extern const Error ErrInvalidSignature;

// header_json and payload are signed as the exact bytes given.
Result<std::string> SignCompact(const Key& key, std::string_view header_json, std::string_view payload);

// A JWT: header {"alg", "kid", "typ"} over the compact JSON of claims.
Result<std::string> SignJWT(const Key& key, std::string_view kid, const boost::json::object& claims,
                            std::string_view typ = "JWT");

struct VerifiedJWS {
  boost::json::object header;
  std::string payload;
};

Result<VerifiedJWS> VerifyCompact(const Key& key, std::string_view jws);

}  // namespace latchkey::jose
