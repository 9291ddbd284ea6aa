// The server metadata document: its exact form, its absence without an
// issuer, and a standard client library's discovery against it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/app.h"

namespace latchkey::testing {
namespace {

// The well-known path for the metadata of an OAuth authorization server. The tests ask for it at
// the root of the app, also when the issuer has a path of its own.
constexpr const char* kPath = "/.well-known/oauth-authorization-server";

// An issuer's document: the service is an OpenID provider then, so the
// OpenID Connect fields are in it too.
std::string Document(const std::string& base, const std::string& issuer) {
  // The base goes in front of each endpoint, while issuer is repeated exactly as configured; the
  // two differ when the issuer ends in a slash. The result is compared byte for byte, so a new
  // field or a changed order in the service must be repeated here.
  return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + base + R"(/oauth/authorize",)" +
         R"("token_endpoint":")" + base + R"(/oauth/token","userinfo_endpoint":")" + base +
         R"(/oauth/userinfo","jwks_uri":")" + base + R"(/.well-known/jwks.json","end_session_endpoint":")" + base +
         R"(/oauth/logout","revocation_endpoint":")" + base + R"(/oauth/revoke","introspection_endpoint":")" + base +
         R"(/oauth/introspect",)" + R"("device_authorization_endpoint":")" + base + R"(/oauth/device_authorization",)" +
         R"("response_types_supported":["code"],"response_modes_supported":["query"],)"
         R"("subject_types_supported":["public"],"id_token_signing_alg_values_supported":["RS256","ES256","EdDSA"],)"
         R"("claims_supported":["iss","sub","aud","azp","exp","iat","auth_time","nonce","at_hash","amr","sid",)"
         R"("name","given_name","family_name","updated_at","email","email_verified"],)"
         R"("prompt_values_supported":["none","login","consent","select_account"],"claims_parameter_supported":false,)"
         R"("request_parameter_supported":false,"request_uri_parameter_supported":false,)"
         R"("backchannel_logout_supported":true,"backchannel_logout_session_supported":true,)"
         R"("grant_types_supported":["authorization_code","refresh_token","client_credentials",)"
         R"("urn:ietf:params:oauth:grant-type:device_code"],)"
         R"("code_challenge_methods_supported":["S256"],)"
         R"("token_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post","private_key_jwt",)"
         R"("none"],"token_endpoint_auth_signing_alg_values_supported":["RS256","ES256","EdDSA"],)"
         R"("revocation_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post",)"
         R"("private_key_jwt","none"],"revocation_endpoint_auth_signing_alg_values_supported":["RS256","ES256",)"
         R"("EdDSA"],"introspection_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post",)"
         R"("private_key_jwt"],"introspection_endpoint_auth_signing_alg_values_supported":["RS256","ES256",)"
         R"("EdDSA"],)"
         R"("scopes_supported":["openid","profile","email","offline_access","profile:read","profile:edit",)"
         R"("profile:delete","profile:consent:read","profile:consent:delete"]})";
}

// The other options keep their defaults.
AppOptions WithIssuer(const std::string& issuer) {
  AppOptions o;
  o.issuer_url = issuer;
  return o;
}

TEST(MetadataTest, DocumentNamesTheEndpointsBelowTheIssuer) {
  // The issuer is what the app is configured with, and base is what its endpoints should start
  // with.
  struct Case {
    std::string issuer;
    std::string base;
  };
  const Case cases[] = {
      {"https://id.latchkey.test", "https://id.latchkey.test"},
      {"https://id.latchkey.test/", "https://id.latchkey.test"},
      {"https://latchkey.test/id", "https://latchkey.test/id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer);
    // The issuer is fixed when the app is built, so each case needs its own.
    TestApp app(WithIssuer(c.issuer));
    HttpResult r = app.Request("GET", kPath);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Document(c.base, c.issuer));
    EXPECT_EQ(r.Header("content-type").value_or(""), "application/json; charset=utf-8");
    // Caches may keep the document for an hour.
    EXPECT_EQ(r.Header("cache-control").value_or(""), "public, max-age=3600");
  }
}

TEST(MetadataTest, NoIssuerNoDocument) {
  TestApp app;
  EXPECT_EQ(app.Request("GET", kPath).status, 404);
}

// What a client application built on oauth4webapi (from npm, run with node)
// makes of the document: it must accept it and find every endpoint.
TEST(MetadataTest, ClientLibraryDiscoversTheServer) {
  // The shell's exit status tells whether node is there. Without it the test is skipped, not
  // failed.
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed (scripts/setup installs it): the client-library check cannot run";
  }
  const std::string dir = std::string(LATCHKEY_SOURCE_DIR) + "/tests/discovery";
  // With node present, a missing library is a failure and not a skip. The quotes keep a source
  // path with spaces in one piece.
  ASSERT_EQ(std::system(("test -f '" + dir + "/node_modules/oauth4webapi/package.json'").c_str()), 0)
      << "oauth4webapi is missing: scripts/setup installs it under tests/discovery";

  const std::string issuer = "https://id.latchkey.test";
  TestApp app(WithIssuer(issuer));
  // The app listens on a local port, not at the issuer's name, so the script is given the issuer
  // and the address as separate arguments.
  const std::string server = "http://127.0.0.1:" + std::to_string(app.port());
  // Errors go into the same stream as the output, so they appear in the message if the script
  // fails.
  const std::string cmd = "node '" + dir + "/discover.mjs' '" + issuer + "' '" + server + "' 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  // The output is read in blocks until none is left, so its length is not bound by the buffer.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  // Waits for the script to end and returns its status, so it comes after the reading. The status
  // is checked before the text, since a failed script prints something else.
  const int status = ::pclose(out);
  ASSERT_EQ(status, 0) << text;
  // The endpoints keep the issuer's https name although the document was fetched from the local
  // address. The script ends its output with a newline, which counts in the comparison.
  EXPECT_EQ(text,
            R"({"issuer":"https://id.latchkey.test","authorization_endpoint":)"
            R"("https://id.latchkey.test/oauth/authorize","token_endpoint":"https://id.latchkey.test/oauth/token",)"
            R"("revocation_endpoint":"https://id.latchkey.test/oauth/revoke",)"
            R"("introspection_endpoint":"https://id.latchkey.test/oauth/introspect",)"
            R"("code_challenge_methods_supported":["S256"],"cache_control":"public, max-age=3600"})"
            "\n");

  // The library checks what it reads: a document that names another issuer
  // is refused.
  const std::string wrong =
      "node '" + dir + "/discover.mjs' 'https://other.latchkey.test' '" + server + "' >/dev/null 2>&1";
  // The same app serves the same document; just the issuer that the script is told to expect has
  // changed. Its output is dropped because the exit status is enough.
  EXPECT_NE(std::system(wrong.c_str()), 0);
}

}  // namespace
}  // namespace latchkey::testing
