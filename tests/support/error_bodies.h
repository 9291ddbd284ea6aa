// The bodies of the account and administration API's error answers, as a
// client receives them: written out here once rather than derived from the
// code under test.
#pragma once

namespace latchkey::testing {

inline constexpr char kBadRequestBody[] = R"({"message":"Invalid request","error":"bad_request"})";
inline constexpr char kUnauthorizedBody[] = R"({"message":"Incorrect credentials","error":"unauthorized"})";
inline constexpr char kForbiddenBody[] = R"({"message":"Forbidden","error":"forbidden"})";
inline constexpr char kAdminRequiredBody[] = R"({"message":"Admin role required","error":"forbidden"})";
inline constexpr char kInsufficientScopeBody[] =
    R"({"message":"The access token does not contain the required scope","error":"insufficient_scope"})";
inline constexpr char kNotFoundBody[] = R"({"message":"Resource not found","error":"not_found"})";
inline constexpr char kAlreadyExistsBody[] = R"({"message":"Resource already exists","error":"already_exists"})";
inline constexpr char kTooManyRequestsBody[] = R"({"message":"Too many requests","error":"too_many_requests"})";
inline constexpr char kInternalBody[] = R"({"message":"Internal server error","error":"internal"})";

}  // namespace latchkey::testing
