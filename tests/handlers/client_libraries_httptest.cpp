// Machine clients and self-registering clients as the libraries that
// applications use see the service: openid-client (npm) for the client
// credentials grant with each authentication method and for dynamic
// registration followed by a code flow, and npm's jose for client assertions
// made independently of the service's own JOSE code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "handlers/oauth_httptest_support.h"
#include "jose/key.h"
#include "models/inputs.h"
#include "services/client_assertions.h"

namespace latchkey::testing {
namespace {

using namespace oauthflow;

constexpr const char* kIssuer = "https://id.test";

// Single quotes for the shell around text that holds none.
std::string ShellQuoted(const std::string& s) { return "'" + s + "'"; }

struct NodeRun {
  int status = -1;
  std::string out;
};

// Runs one of the node scripts of tests/discovery with args; what it
// printed (standard error too) and its exit status. Without warnings: Node
// 18 warns on standard error that its Ed25519 Web Crypto is experimental,
// which would end up in front of a printed assertion.
NodeRun Node(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd =
      "node --no-warnings " + ShellQuoted(std::string(LATCHKEY_SOURCE_DIR) + "/tests/discovery/" + script);
  for (const auto& a : args) cmd += " " + ShellQuoted(a);
  cmd += " 2>&1";
  NodeRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) run.out.append(buf, n);
  run.status = ::pclose(p);
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run;
}

// A private key as the scripts take it: {"pem", "kid", "alg"}.
std::string ScriptKey(const jose::Key& key, const std::string& kid) {
  auto pem = key.PrivatePEM();
  EXPECT_TRUE(pem.has_value());
  return boost::json::serialize(
      boost::json::object{{"pem", pem.value_or("")}, {"kid", kid}, {"alg", jose::AlgorithmName(key.Alg())}});
}

std::string JWKSOf(const jose::Key& key, const std::string& kid) {
  return boost::json::serialize(boost::json::object{{"keys", boost::json::array{key.PublicJWK(kid)}}});
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ClientLibrariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "node is not installed (scripts/setup installs it): the client-library checks cannot run";
    }
  }

  services::CreatedClient Create(const std::string& body) {
    auto input = models::BindClientCreateInput(body);
    EXPECT_TRUE(input.has_value()) << body;
    auto created = app_.svc().CreateClient("operator", *input);
    EXPECT_TRUE(created.has_value()) << body;
    return created.value_or(services::CreatedClient{});
  }

  std::string Server() const { return "http://127.0.0.1:" + std::to_string(app_.port()); }

  TestApp app_{[] {
    AppOptions o = ManySignIns();
    o.issuer_url = kIssuer;
    o.dynamic_registration = "open";
    return o;
  }()};
};

// The client credentials grant as openid-client makes it, once with each
// method; openid-client then introspects the token it got with the same
// client authentication.
TEST_F(ClientLibrariesTest, ClientCredentialsWithEachMethod) {
  const jose::Key key = *jose::Key::Generate(jose::Algorithm::ES256);
  const auto basic = Create(R"({"client_id":"basic","name":"B","token_endpoint_auth_method":"client_secret_basic",)"
                            R"("grant_types":["client_credentials"],"scopes":["billing:read","billing:write"]})");
  const auto post = Create(R"({"client_id":"post","name":"P","token_endpoint_auth_method":"client_secret_post",)"
                           R"("grant_types":["client_credentials"],"scopes":["billing:read"]})");
  auto signedBody = boost::json::parse(R"({"client_id":"signed","name":"S","token_endpoint_auth_method":)"
                                       R"("private_key_jwt","grant_types":["client_credentials"],)"
                                       R"("scopes":["reports:read"]})")
                        .as_object();
  signedBody["jwks"] = boost::json::parse(JWKSOf(key, "k1"));
  Create(boost::json::serialize(signedBody));

  struct Case {
    std::string method;
    std::string client;
    std::string credential;
    std::string scope;
    std::string granted;
  };
  const std::vector<Case> cases = {
      {"client_secret_basic", "basic", basic.Secret, "billing:write", "billing:write"},
      {"client_secret_post", "post", post.Secret, "", "billing:read"},
      {"private_key_jwt", "signed", ScriptKey(key, "k1"), "reports:read", "reports:read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    NodeRun run = Node("machine_client.mjs", {kIssuer, Server(), c.method, c.client, c.credential, c.scope});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, R"({"token_type":"bearer","scope":")" + c.granted +
                           R"(","expires_in":86400,"refresh_token":null,"active":true,"client_id":")" + c.client +
                           R"(","sub":")" + c.client + R"(","introspected_scope":")" + c.granted + R"("})");
  }
}

// Assertions signed by npm's jose: accepted once, and refused when replayed,
// expired, for another audience, or signed by a key the client did not
// register.
TEST_F(ClientLibrariesTest, IndependentAssertionsAreCheckedAndTakenOnce) {
  const jose::Key key = *jose::Key::Generate(jose::Algorithm::EdDSA);
  const jose::Key stranger = *jose::Key::Generate(jose::Algorithm::EdDSA);
  auto body = boost::json::parse(R"({"client_id":"signed","name":"S","token_endpoint_auth_method":)"
                                 R"("private_key_jwt","grant_types":["client_credentials"],)"
                                 R"("scopes":["reports:read"]})")
                  .as_object();
  body["jwks"] = boost::json::parse(JWKSOf(key, "k1"));
  Create(boost::json::serialize(body));

  int jti = 0;
  auto assertion = [&](const jose::Key& with, std::int64_t exp, const std::string& aud) {
    boost::json::object claims{{"iss", "signed"},  {"sub", "signed"},
                               {"aud", aud},       {"jti", "independent-" + std::to_string(++jti)},
                               {"iat", UnixNow()}, {"exp", exp}};
    NodeRun run = Node("assertion.mjs", {ScriptKey(with, "k1"), boost::json::serialize(claims)});
    EXPECT_EQ(run.status, 0) << run.out;
    return run.out;
  };
  auto grant = [&](const std::string& jwt) {
    return PostForm(app_, "/oauth/token",
                    {{"grant_type", "client_credentials"},
                     {"client_assertion_type", std::string(services::kJWTBearerAssertionType)},
                     {"client_assertion", jwt}});
  };
  const std::string good = assertion(key, UnixNow() + 60, "https://id.test/oauth/token");
  EXPECT_EQ(grant(good).status, 200);
  EXPECT_EQ(grant(assertion(key, UnixNow() + 60, kIssuer)).status, 200);
  struct Case {
    std::string name;
    std::string jwt;
  };
  const std::vector<Case> refused = {
      {"replayed", good},
      {"expired", assertion(key, UnixNow() - 5, kIssuer)},
      {"for another audience", assertion(key, UnixNow() + 60, "https://other.test/oauth/token")},
      {"signed by an unregistered key", assertion(stranger, UnixNow() + 60, kIssuer)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectOAuthError(grant(c.jwt), 401, InvalidClientBody());
  }
}

// openid-client registers a client itself and signs a user in with it: the
// consent page says it registered itself, and the ID token is the new
// client's.
TEST_F(ClientLibrariesTest, RegisteredClientRunsTheCodeFlow) {
  app_.CreateUser("ada@example.test", "correct horse");
  NodeRun run =
      Node("registered_flow.mjs", {kIssuer, Server(), "https://notes.test/cb", "ada@example.test", "correct horse"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, R"({"registered_itself":true,"client_name":"Registered notes","aud_is_client":true,)"
                     R"("email":"ada@example.test","has_refresh_token":true})");
  EXPECT_EQ(app_.database().Scalar("SELECT count(*) FROM oauth_clients WHERE registration <> ''"), "1");
}

}  // namespace
}  // namespace latchkey::testing
