// JSON body binding: the input is a request body offered to every binding.
// Each binding's verdict is compared with the rules read straight off the
// parsed document, so a body that breaks a rule is never accepted and one
// that keeps them all never refused.
#include <boost/json.hpp>

#include <optional>
#include <string>

#include "fuzz_check.h"
#include "models/inputs.h"
#include "util/time.h"

namespace {

namespace json = boost::json;
namespace models = latchkey::models;
using latchkey::Time;

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// What a field of the document holds, as the rules see it.
struct Field {
  bool refused = false;             // present, not null, and not a string a text column can hold
  std::optional<std::string> text;  // a string value
};

Field Read(const json::object& o, std::string_view key) {
  Field f;
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return f;
  if (!v->is_string()) {
    f.refused = true;
    return f;
  }
  f.text = std::string(v->get_string());
  FUZZ_CHECK(latchkey::fuzz::ValidUTF8(*f.text));
  // "\u0000" decodes to a NUL byte, which no text column holds.
  if (f.text->find('\0') != std::string::npos) {
    f.refused = true;
    f.text.reset();
  }
  return f;
}

bool Between(const std::string& s, std::size_t min, std::size_t max) {
  const std::size_t n = CodePoints(s);
  return n >= min && n <= max;
}

// nullopt: the field breaks the rules of a time.
std::optional<std::optional<Time>> ReadTime(const Field& f) {
  if (f.refused) return std::nullopt;
  if (!f.text) return std::optional<Time>();
  auto t = latchkey::ParseRFC3339(*f.text);
  if (!t) return std::nullopt;
  return std::optional<Time>(*t);
}

bool Sex(const std::string& s) { return s == "MALE" || s == "FEMALE"; }

void CheckRegister(const json::object* o, std::string_view body) {
  auto got = models::BindUserRegisterInput(body);
  bool want = o != nullptr;
  std::string fields[5];
  std::optional<std::optional<Time>> birth;
  if (want) {
    const char* keys[5] = {"email", "password", "first_name", "second_name", "sex"};
    for (int i = 0; i < 5; ++i) {
      Field f = Read(*o, keys[i]);
      if (f.refused || !f.text || f.text->empty()) want = false;
      fields[i] = f.text.value_or("");
    }
    birth = ReadTime(Read(*o, "birth_date"));
    want = want && birth && Between(fields[0], 3, SIZE_MAX) && Between(fields[1], 8, SIZE_MAX) &&
           Between(fields[2], 2, 64) && Between(fields[3], 2, 64) && Sex(fields[4]);
  }
  FUZZ_CHECK(got.has_value() == want);
  if (!got) {
    FUZZ_CHECK(got.error() == models::ErrBinding);
    return;
  }
  FUZZ_CHECK(got->Email == fields[0] && got->Password == fields[1] && got->FirstName == fields[2] &&
             got->SecondName == fields[3] && got->Sex == fields[4] && got->BirthDate == *birth);
}

void CheckUpdate(const json::object* o, std::string_view body) {
  auto got = models::BindUserUpdateInput(body);
  bool want = o != nullptr;
  std::string fields[4];
  std::optional<std::optional<Time>> birth;
  if (want) {
    const char* keys[4] = {"first_name", "second_name", "sex", "password"};
    for (int i = 0; i < 4; ++i) {
      Field f = Read(*o, keys[i]);
      if (f.refused) want = false;
      fields[i] = f.text.value_or("");
    }
    birth = ReadTime(Read(*o, "birth_date"));
    // An empty value leaves the field unchanged and is not checked.
    auto ok = [](const std::string& s, auto rule) { return s.empty() || rule(s); };
    want = want && birth && ok(fields[0], [](const std::string& s) { return Between(s, 2, 64); }) &&
           ok(fields[1], [](const std::string& s) { return Between(s, 2, 64); }) && ok(fields[2], Sex) &&
           ok(fields[3], [](const std::string& s) { return Between(s, 8, SIZE_MAX); });
  }
  FUZZ_CHECK(got.has_value() == want);
  if (!got) return;
  FUZZ_CHECK(got->FirstName == fields[0] && got->SecondName == fields[1] && got->Sex == fields[2] &&
             got->Password == fields[3] && got->BirthDate == *birth);
}

void CheckAssign(const json::object* o, std::string_view body) {
  auto got = models::BindAssignPositionInput(body);
  bool want = o != nullptr;
  Field code;
  std::optional<std::optional<Time>> from, to;
  if (want) {
    code = Read(*o, "position_code");
    from = ReadTime(Read(*o, "valid_from"));
    to = ReadTime(Read(*o, "valid_to"));
    want = !code.refused && code.text && !code.text->empty() && from && to;
  }
  FUZZ_CHECK(got.has_value() == want);
  if (!got) return;
  FUZZ_CHECK(got->PositionCode == *code.text);
  FUZZ_CHECK(got->ValidFrom == from->value_or(latchkey::kZeroTime));
  FUZZ_CHECK(got->ValidTo == *to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = latchkey::fuzz::Text(data, size);
  boost::system::error_code ec;
  json::value doc = body.empty() ? json::value() : json::parse(body, ec);
  const json::object* o = !body.empty() && !ec && doc.is_object() ? &doc.as_object() : nullptr;
  CheckRegister(o, body);
  CheckUpdate(o, body);
  CheckAssign(o, body);

  // A parsed object is what the document holds, also for the building blocks
  // other bodies use. They are compared as text: Boost.JSON reads a number
  // out of a double's range with a zero mantissa (0e900) as NaN, which
  // equals nothing, not even itself.
  auto parsed = models::ParseJSONObject(body);
  FUZZ_CHECK(parsed.has_value() == (o != nullptr));
  if (parsed) FUZZ_CHECK(json::serialize(*parsed) == json::serialize(*o));
  return 0;
}
