// Request bodies and their binding: decode the JSON body (whatever the content
// type says) and check the declared rules. Any failure - no or empty body,
// malformed JSON, a wrong JSON type, a broken rule - is a binding failure,
// which handlers answer as ErrBadRequest. Lengths count Unicode characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace latchkey::models {

struct UserRegisterInput {
  std::string Email;       // required, >= 3 characters
  std::string Password;    // required, >= 8 characters
  std::string FirstName;   // required, 2..64 characters
  std::string SecondName;  // required, 2..64 characters
  std::optional<Time> BirthDate;
  std::string Sex;  // required, MALE or FEMALE
};

struct UserUpdateInput {
  std::string FirstName;   // when given, 2..64 characters
  std::string SecondName;  // when given, 2..64 characters
  std::optional<Time> BirthDate;
  std::string Sex;       // when given, MALE or FEMALE
  std::string Password;  // when given, >= 8 characters
};

struct AssignPositionInput {
  std::string PositionCode;    // required
  Time ValidFrom = kZeroTime;  // the zero time when missing or null
  std::optional<Time> ValidTo;
};

// A list of texts that tells "not given" (nullopt) from an empty list.
using StringList = std::optional<std::vector<std::string>>;

// A client application to register (the administration API's body and the
// create-client command). Binding checks only the JSON types; the service
// checks the values.
struct ClientCreateInput {
  std::optional<std::string> ClientID;                  // a random identifier when absent
  std::string Name;                                     // required
  StringList RedirectURIs;                              // [] when absent
  StringList GrantTypes;                                // both grant types when absent
  StringList Scopes;                                    // the five account scopes when absent
  std::optional<std::string> IDTokenSignedResponseAlg;  // RS256 when absent
  StringList PostLogoutRedirectURIs;                    // [] when absent
  std::optional<std::string> BackchannelLogoutURI;      // none when absent or ""
  bool Trusted = false;
  bool Public = false;  // a public client gets no secret
  // The one way it authenticates; absent: a secret in either form (none
  // for a public client). private_key_jwt and none get no secret.
  std::optional<std::string> TokenEndpointAuthMethod;
  std::optional<std::string> JWKS;  // the JSON text of its public keys
};

// A change to a client: every member that is not given keeps its value.
struct ClientUpdateInput {
  std::optional<std::string> Name;
  StringList RedirectURIs;
  StringList GrantTypes;
  StringList Scopes;
  std::optional<std::string> IDTokenSignedResponseAlg;
  StringList PostLogoutRedirectURIs;
  std::optional<std::string> BackchannelLogoutURI;  // "" removes it
  std::optional<bool> Trusted;
  std::optional<bool> IsActive;
  std::optional<std::string> TokenEndpointAuthMethod;
  std::optional<std::string> JWKS;
  // What a self-registered client says of itself; never read from a body.
  std::optional<std::string> Registration;
};

// An account made by the operator: the registration rules hold for the
// e-mail, the password and the names when given; sex stays empty.
struct AccountInput {
  std::string Email;
  std::string Password;
  std::string FirstName;
  std::string SecondName;
  bool IsAdmin = false;
};

// The error every binding failure returns; handlers map it to ErrBadRequest.
extern const Error ErrBinding;

Result<UserRegisterInput> BindUserRegisterInput(std::string_view body);
Result<UserUpdateInput> BindUserUpdateInput(std::string_view body);
Result<AssignPositionInput> BindAssignPositionInput(std::string_view body);
Result<ClientCreateInput> BindClientCreateInput(std::string_view body);
Result<ClientUpdateInput> BindClientUpdateInput(std::string_view body);

// The registration rules for an operator's account: null when they hold,
// else an error whose text says which rule failed.
[[nodiscard]] Error CheckAccountInput(const AccountInput& in);

// The rules for a new password: at least 8 characters, and at most bcrypt's
// 72 bytes, since a longer one would be cut to a shorter password than the
// one chosen. Null when they hold, else an error whose text says which failed.
[[nodiscard]] Error CheckPassword(const std::string& password);

// Building blocks for other handlers' bodies (the OAuth session bodies, the
// administration bodies). ParseJSONObject fails on an empty body, malformed
// JSON or a non-object; the getters fail on a wrong JSON type and on text that
// is not storable (a NUL byte). A missing key or JSON null gives nullopt.
}  // namespace latchkey::models

#include <boost/json/object.hpp>

namespace latchkey::models {

Result<boost::json::object> ParseJSONObject(std::string_view body);
// The member key of o, or null when it is absent or JSON null: the one rule
// every member reader follows before it checks the member's type.
const boost::json::value* PresentMember(const boost::json::object& o, std::string_view key);
Result<std::optional<std::string>> GetString(const boost::json::object& o, std::string_view key);
Result<std::optional<bool>> GetBool(const boost::json::object& o, std::string_view key);
Result<std::optional<Time>> GetTime(const boost::json::object& o, std::string_view key);
// An array of strings; a missing key or JSON null gives nullopt.
Result<StringList> GetStringList(const boost::json::object& o, std::string_view key);
// A JSON object as compact JSON text; a missing key or JSON null gives nullopt.
Result<std::optional<std::string>> GetObjectText(const boost::json::object& o, std::string_view key);
// A required text: present, a string, and not empty.
Result<std::string> GetRequiredString(const boost::json::object& o, std::string_view key);

}  // namespace latchkey::models
