// The Authorization header as the account API (Bearer) and the token
// endpoints (HTTP Basic) read it; the input is the header's value.
#include <openssl/evp.h>

#include <string>

#include "fuzz_check.h"
#include "http/context.h"
#include "http/form.h"

namespace {

namespace http = latchkey::http;

std::string EncodeBase64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

void CheckBase64(std::string_view text) {
  auto decoded = http::DecodeBase64Std(text);
  if (!decoded) return;
  std::string clean;
  for (char ch : text) {
    if (ch != '\r' && ch != '\n') clean.push_back(ch);
  }
  const std::string again = EncodeBase64(*decoded);
  // The canonical text has the same length and decodes to the same bytes; it
  // differs from the input at most in unused low bits of the last symbol.
  FUZZ_CHECK(again.size() == clean.size());
  FUZZ_CHECK(http::DecodeBase64Std(again) == decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = latchkey::fuzz::Text(data, size);
  CheckBase64(value);

  http::Request req{http::beast_http::verb::get, "/api/v1/me", 11};
  try {
    req.set(http::beast_http::field::authorization, value);
  } catch (...) {
    return 0;  // a value no request can carry
  }
  const std::string stored(req[http::beast_http::field::authorization]);
  http::Context c(std::move(req), "127.0.0.1");

  auto bearer = c.BearerToken();
  FUZZ_CHECK(bearer.has_value() == stored.starts_with("Bearer "));
  if (bearer) FUZZ_CHECK(*bearer == stored.substr(7));

  auto basic = c.BasicAuth();
  if (basic) {
    FUZZ_CHECK(StartsWithFold(stored, "Basic "));
    FUZZ_CHECK(basic->first.find(':') == std::string::npos);
    FUZZ_CHECK(http::DecodeBase64Std(stored.substr(6)) == basic->first + ":" + basic->second);
  } else if (StartsWithFold(stored, "Basic ")) {
    auto decoded = http::DecodeBase64Std(stored.substr(6));
    FUZZ_CHECK(!decoded || decoded->find(':') == std::string::npos);
  }
  return 0;
}
