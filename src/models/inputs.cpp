#include "models/inputs.h"

#include <new>

#include <boost/json.hpp>

#include "util/text.h"

namespace latchkey::models {
namespace json = boost::json;

const Error ErrBinding = NewError("invalid request body");

namespace {

// Unicode characters of valid UTF-8 text: every byte that is not a
// continuation byte starts one. The JSON parser has already rejected
// malformed UTF-8.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool lengthBetween(const std::string& s, size_t min, size_t max) {
  size_t n = characters(s);
  return n >= min && n <= max;
}

constexpr size_t kUnbounded = static_cast<size_t>(-1);

// What the parsed values of one request body may take. Route body limits
// keep honest bodies far below it; this bounds the ones built to expand
// (many tiny values) as well, whatever limit a route sets.
constexpr size_t kParseMemoryLimit = 1024 * 1024;

// The heap, with a cap on the bytes held at once; beyond it allocation
// throws std::bad_alloc, which ends the parse. Shared by the parsed value,
// so it lives as long as the value.
class CappedResource final : public json::memory_resource {
 public:
  explicit CappedResource(size_t limit) : limit_(limit) {}

 private:
  // The JSON values ask for no more than the alignment of operator new.
  void* do_allocate(size_t n, size_t /*align*/) override {
    if (n > limit_ - held_) throw std::bad_alloc();
    void* p = ::operator new(n);
    held_ += n;
    return p;
  }
  void do_deallocate(void* p, size_t n, size_t /*align*/) override {
    held_ -= n;
    ::operator delete(p);
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  size_t limit_;
  size_t held_ = 0;
};

bool isSex(const std::string& s) { return s == "MALE" || s == "FEMALE"; }

// An optional text field: missing or null is the empty text.
Result<std::string> optionalString(const json::object& o, std::string_view key) {
  ASSIGN_OR_RETURN(std::optional<std::string> v, GetString(o, key));
  return v.value_or(std::string());
}

}  // namespace

Result<json::object> ParseJSONObject(std::string_view body) {
  if (body.empty()) return Fail(ErrBinding);
  boost::system::error_code ec;
  json::value v;
  try {
    v = json::parse(body, ec, json::make_shared_resource<CappedResource>(kParseMemoryLimit));
  } catch (const std::bad_alloc&) {
    return Fail(ErrBinding);
  }
  if (ec || !v.is_object()) return Fail(ErrBinding);
  return std::move(v.as_object());
}

const json::value* PresentMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Result<std::optional<std::string>> GetString(const json::object& o, std::string_view key) {
  const json::value* v = PresentMember(o, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return Fail(ErrBinding);
  const json::string& s = v->get_string();
  // "\u0000" decodes to a NUL byte, which no text column can hold.
  if (!IsStorableText(s)) return Fail(ErrBinding);
  return std::optional<std::string>(std::string(s.data(), s.size()));
}

Result<std::optional<bool>> GetBool(const json::object& o, std::string_view key) {
  const json::value* v = PresentMember(o, key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_bool()) return Fail(ErrBinding);
  return std::optional<bool>(v->get_bool());
}

Result<std::optional<Time>> GetTime(const json::object& o, std::string_view key) {
  ASSIGN_OR_RETURN(std::optional<std::string> text, GetString(o, key));
  if (!text) return std::optional<Time>();
  std::optional<Time> t = ParseRFC3339(*text);
  if (!t) return Fail(ErrBinding);
  return t;
}

Result<StringList> GetStringList(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return StringList();
  if (!v->is_array()) return Fail(ErrBinding);
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const json::value& e : v->get_array()) {
    if (!e.is_string()) return Fail(ErrBinding);
    out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return StringList(std::move(out));
}

Result<std::optional<std::string>> GetObjectText(const json::object& o, std::string_view key) {
  const json::value* v = PresentMember(o, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_object()) return Fail(ErrBinding);
  std::string text = json::serialize(*v);
  if (!IsStorableText(text)) return Fail(ErrBinding);
  return std::optional<std::string>(std::move(text));
}

Result<std::string> GetRequiredString(const json::object& o, std::string_view key) {
  ASSIGN_OR_RETURN(std::optional<std::string> v, GetString(o, key));
  if (!v || v->empty()) return Fail(ErrBinding);
  return std::move(*v);
}

Result<UserRegisterInput> BindUserRegisterInput(std::string_view body) {
  ASSIGN_OR_RETURN(json::object o, ParseJSONObject(body));
  UserRegisterInput in;
  ASSIGN_OR_RETURN(in.Email, GetRequiredString(o, "email"));
  ASSIGN_OR_RETURN(in.Password, GetRequiredString(o, "password"));
  ASSIGN_OR_RETURN(in.FirstName, GetRequiredString(o, "first_name"));
  ASSIGN_OR_RETURN(in.SecondName, GetRequiredString(o, "second_name"));
  ASSIGN_OR_RETURN(in.BirthDate, GetTime(o, "birth_date"));
  ASSIGN_OR_RETURN(in.Sex, GetRequiredString(o, "sex"));
  if (!lengthBetween(in.Email, 3, kUnbounded) || !lengthBetween(in.Password, 8, kUnbounded) ||
      !lengthBetween(in.FirstName, 2, 64) || !lengthBetween(in.SecondName, 2, 64) || !isSex(in.Sex)) {
    return Fail(ErrBinding);
  }
  return in;
}

Result<UserUpdateInput> BindUserUpdateInput(std::string_view body) {
  ASSIGN_OR_RETURN(json::object o, ParseJSONObject(body));
  UserUpdateInput in;
  ASSIGN_OR_RETURN(in.FirstName, optionalString(o, "first_name"));
  ASSIGN_OR_RETURN(in.SecondName, optionalString(o, "second_name"));
  ASSIGN_OR_RETURN(in.BirthDate, GetTime(o, "birth_date"));
  ASSIGN_OR_RETURN(in.Sex, optionalString(o, "sex"));
  ASSIGN_OR_RETURN(in.Password, optionalString(o, "password"));
  // Empty values mean "unchanged" and are not checked.
  if ((!in.FirstName.empty() && !lengthBetween(in.FirstName, 2, 64)) ||
      (!in.SecondName.empty() && !lengthBetween(in.SecondName, 2, 64)) || (!in.Sex.empty() && !isSex(in.Sex)) ||
      (!in.Password.empty() && !lengthBetween(in.Password, 8, kUnbounded))) {
    return Fail(ErrBinding);
  }
  return in;
}

Result<AssignPositionInput> BindAssignPositionInput(std::string_view body) {
  ASSIGN_OR_RETURN(json::object o, ParseJSONObject(body));
  AssignPositionInput in;
  ASSIGN_OR_RETURN(in.PositionCode, GetRequiredString(o, "position_code"));
  ASSIGN_OR_RETURN(std::optional<Time> from, GetTime(o, "valid_from"));
  in.ValidFrom = from.value_or(kZeroTime);
  ASSIGN_OR_RETURN(in.ValidTo, GetTime(o, "valid_to"));
  return in;
}

Result<ClientCreateInput> BindClientCreateInput(std::string_view body) {
  ASSIGN_OR_RETURN(json::object o, ParseJSONObject(body));
  ClientCreateInput in;
  ASSIGN_OR_RETURN(in.ClientID, GetString(o, "client_id"));
  ASSIGN_OR_RETURN(in.Name, optionalString(o, "name"));
  ASSIGN_OR_RETURN(in.RedirectURIs, GetStringList(o, "redirect_uris"));
  ASSIGN_OR_RETURN(in.GrantTypes, GetStringList(o, "grant_types"));
  ASSIGN_OR_RETURN(in.Scopes, GetStringList(o, "scopes"));
  ASSIGN_OR_RETURN(in.IDTokenSignedResponseAlg, GetString(o, "id_token_signed_response_alg"));
  ASSIGN_OR_RETURN(in.PostLogoutRedirectURIs, GetStringList(o, "post_logout_redirect_uris"));
  ASSIGN_OR_RETURN(in.BackchannelLogoutURI, GetString(o, "backchannel_logout_uri"));
  ASSIGN_OR_RETURN(std::optional<bool> trusted, GetBool(o, "trusted"));
  ASSIGN_OR_RETURN(std::optional<bool> is_public, GetBool(o, "public"));
  in.Trusted = trusted.value_or(false);
  in.Public = is_public.value_or(false);
  ASSIGN_OR_RETURN(in.TokenEndpointAuthMethod, GetString(o, "token_endpoint_auth_method"));
  ASSIGN_OR_RETURN(in.JWKS, GetObjectText(o, "jwks"));
  return in;
}

Result<ClientUpdateInput> BindClientUpdateInput(std::string_view body) {
  ASSIGN_OR_RETURN(json::object o, ParseJSONObject(body));
  ClientUpdateInput in;
  ASSIGN_OR_RETURN(in.Name, GetString(o, "name"));
  ASSIGN_OR_RETURN(in.RedirectURIs, GetStringList(o, "redirect_uris"));
  ASSIGN_OR_RETURN(in.GrantTypes, GetStringList(o, "grant_types"));
  ASSIGN_OR_RETURN(in.Scopes, GetStringList(o, "scopes"));
  ASSIGN_OR_RETURN(in.IDTokenSignedResponseAlg, GetString(o, "id_token_signed_response_alg"));
  ASSIGN_OR_RETURN(in.PostLogoutRedirectURIs, GetStringList(o, "post_logout_redirect_uris"));
  ASSIGN_OR_RETURN(in.BackchannelLogoutURI, GetString(o, "backchannel_logout_uri"));
  ASSIGN_OR_RETURN(in.Trusted, GetBool(o, "trusted"));
  ASSIGN_OR_RETURN(in.IsActive, GetBool(o, "is_active"));
  ASSIGN_OR_RETURN(in.TokenEndpointAuthMethod, GetString(o, "token_endpoint_auth_method"));
  ASSIGN_OR_RETURN(in.JWKS, GetObjectText(o, "jwks"));
  return in;
}

Error CheckPassword(const std::string& password) {
  constexpr size_t kBcryptMaxBytes = 72;
  if (!lengthBetween(password, 8, kUnbounded)) return NewError("the password must have at least 8 characters");
  if (password.size() > kBcryptMaxBytes) return NewError("the password must have at most 72 bytes");
  return Ok();
}

Error CheckAccountInput(const AccountInput& in) {
  if (!lengthBetween(in.Email, 3, kUnbounded)) return NewError("the e-mail must have at least 3 characters");
  if (Error rule = CheckPassword(in.Password)) return rule;
  if (!in.FirstName.empty() && !lengthBetween(in.FirstName, 2, 64)) {
    return NewError("the first name must have 2 to 64 characters");
  }
  if (!in.SecondName.empty() && !lengthBetween(in.SecondName, 2, 64)) {
    return NewError("the second name must have 2 to 64 characters");
  }
  return Ok();
}

}  // namespace latchkey::models
