// Stateless building blocks of the authorization server: opaque tokens,
// digests, PKCE S256, scope lists, redirect matching and client secrets.
#pragma once

#include <string>
#include <string_view>

#include "metrics/registry.h"
#include "models/records.h"
#include "util/error.h"

namespace latchkey::services {

// base64url without padding of nBytes random bytes.
Result<std::string> newOpaqueToken(std::size_t nBytes);
// 64 lower-case hexadecimal digits of SHA-256(v).
std::string sha256Hex(std::string_view v);
bool pkceVerifyS256(std::string_view verifier, std::string_view challenge);
// Splits at runs of Unicode white space, keeps first occurrences; absent when
// nothing is left.
models::ScopeList parseScopes(std::string_view scope);
bool ScopesAllowed(std::string_view clientScopesJSON, const models::ScopeList& requested);
// Whether scope is one of the service's own scopes, all of which act for a
// user (the account and OpenID scopes), as opposed to an extra scope an
// administrator registered on a client.
bool IsAccountScope(std::string_view scope);
bool ScopesContain(const models::ScopeList& tokenScopes, const models::ScopeList& required);
bool redirectURIMatches(std::string_view redirectURIsJSON, std::string_view redirectURI);
bool verifyClientSecret(std::string_view stored, std::string_view provided);
// Empty for an empty secret, else a $2a$10$ bcrypt hash; over 72 bytes fails
// with "hash client secret: %w".
Result<std::string> HashClientSecret(std::string_view secret);

// bcrypt at cost 10; refuses (ErrPasswordTooLong) input over 72 bytes instead
// of cutting it.
extern const Error ErrPasswordTooLong;
Result<std::string> BcryptHash(std::string_view password);
// The bcrypt hash of a new password. A password that breaks the rules (one
// over bcrypt's 72 bytes above all) is the caller's mistake, answered as
// models::ErrBadRequest with the rule's text before anything else is done.
Result<std::string> HashNewPassword(const std::string& password);
// A cost-10 hash of a random text nobody kept. Sign-in compares against it
// when no account has the e-mail, so that an unknown e-mail costs as much
// time as a wrong password.
inline constexpr std::string_view kDummyPasswordHash = "$2a$10$cbZvNtB9UbjBFmGkXRZnWuJBAxDif/XtuKrvcWKd9SqB.kl1P1MTe";
bool BcryptVerify(std::string_view password, std::string_view hash);
// How long each BcryptVerify of this process took. bcrypt is a free function
// called from several places, so its one figure is kept process-wide.
const metrics::Histogram& BcryptVerifyDurations();

// Decodes a JSON array of strings; nullopt for empty text, JSON null or
// anything that does not decode.
models::ScopeList DecodeStringList(std::string_view json);

// s without Unicode white space at both ends.
std::string_view trimUnicodeSpace(std::string_view s);

// Constant-time equality after a length check.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace latchkey::services
