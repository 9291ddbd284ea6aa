// The key set document: what it holds, how long it may be cached, that it
// verifies what the service signs, and its answers without keys or store.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "jose/jws.h"
#include "support/app.h"
#include "support/error_bodies.h"

namespace latchkey::testing {
namespace {

constexpr const char* kPath = "/.well-known/jwks.json";

AppOptions WithIssuer() {
  AppOptions o;
  o.issuer_url = "https://id.latchkey.test";
  return o;
}

TEST(JWKSTest, PublishesThePublicKeysThatVerifyTheServicesSignatures) {
  TestApp app(WithIssuer());
  auto signer = app.keys()->Signer(jose::Algorithm::ES256);
  ASSERT_TRUE(signer.has_value()) << ErrorText(signer.error());
  auto token = jose::SignJWT(signer->Key, signer->Kid, boost::json::object{{"sub", "u1"}});
  ASSERT_TRUE(token.has_value());

  HttpResult r = app.Request("GET", kPath);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("cache-control").value_or(""), "public, max-age=3600");
  const auto keys = r.JSON().at("keys").as_array();
  ASSERT_EQ(keys.size(), 3u);
  std::string algs;
  bool verified = false;
  for (const auto& k : keys) {
    const auto& jwk = k.as_object();
    algs += std::string(jwk.at("alg").as_string()) + ",";
    EXPECT_EQ(jwk.at("use"), "sig");
    for (const char* secret : {"d", "p", "q", "dp", "dq", "qi"}) EXPECT_FALSE(jwk.contains(secret)) << secret;
    auto key = jose::Key::FromJWK(jwk);
    ASSERT_TRUE(key.has_value()) << ErrorText(key.error());
    EXPECT_EQ(jwk.at("kid").as_string(), key->Thumbprint());
    if (jwk.at("kid").as_string() == signer->Kid) verified = jose::VerifyCompact(*key, *token).has_value();
  }
  EXPECT_EQ(algs, "ES256,EdDSA,RS256,");
  EXPECT_TRUE(verified);

  // A revoked key leaves the set at once.
  ASSERT_FALSE(app.keys()->Revoke("operator", signer->Kid));
  const std::string after = app.Request("GET", kPath).body;
  EXPECT_EQ(after.find(signer->Kid), std::string::npos);
}

TEST(JWKSTest, NoIssuerNoKeySet) {
  TestApp app;
  EXPECT_EQ(app.Request("GET", kPath).status, 404);
}

TEST(JWKSTest, AStoreFailureIsAnInternalError) {
  TestApp app(WithIssuer());
  app.database().Exec("DROP TABLE signing_keys");
  HttpResult r = app.Request("GET", kPath);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternalBody);
  EXPECT_FALSE(r.Header("cache-control").has_value());
}

}  // namespace
}  // namespace latchkey::testing
