#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "jose/jws.h"
#include "jose/key.h"
#include "util/base64url.h"

namespace latchkey::jose {
namespace {

// RFC 7515 appendix A.2 (RS256) and A.3 (ES256): the public keys, the signed
// header and payload, and the signatures published beside them.
constexpr const char* kRSAPublicJWK =
    R"({"kty":"RSA","n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ","e":"AQAB"})";
constexpr const char* kRSAToken =
    "eyJhbGciOiJSUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_"
    "O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZ"
    "cAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--"
    "xi12jzDwusC-e"
    "OkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw";
constexpr const char* kECPublicJWK =
    R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
constexpr const char* kECToken =
    "eyJhbGciOiJFUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
constexpr const char* kSignedPayload =
    "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";

// RFC 8037 appendix A: the Ed25519 key, its thumbprint and the signature of
// "Example of Ed25519 signing" (Ed25519 is deterministic, so signing must
// give exactly that).
constexpr const char* kEd25519PrivateJWK =
    R"({"kty":"OKP","crv":"Ed25519","d":"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})";
constexpr const char* kEd25519Thumbprint = "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k";
constexpr const char* kEd25519Token =
    "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
    "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";

// RFC 7638 section 3.1: the RSA key of RFC 7517 appendix A.1 and its thumbprint.
constexpr const char* kThumbprintRSAJWK =
    R"({"kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw","e":"AQAB","alg":"RS256","kid":"2011-04-29"})";
constexpr const char* kRSAThumbprint = "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs";

Key keyFromJWK(const char* json) {
  auto key = Key::FromJWK(boost::json::parse(json).as_object());
  EXPECT_TRUE(key.has_value()) << ErrorText(key.error());
  return *key;
}

TEST(JoseVectors, PublishedSignaturesVerify) {
  struct Case {
    const char* name;
    const char* jwk;
    const char* token;
    const char* payload;
  };
  const Case cases[] = {
      {"RS256", kRSAPublicJWK, kRSAToken, kSignedPayload},
      {"ES256", kECPublicJWK, kECToken, kSignedPayload},
      {"EdDSA", kEd25519PrivateJWK, kEd25519Token, "Example of Ed25519 signing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Key key = keyFromJWK(c.jwk);
    EXPECT_EQ(AlgorithmName(key.Alg()), c.name);
    auto verified = VerifyCompact(key, c.token);
    ASSERT_TRUE(verified.has_value()) << ErrorText(verified.error());
    EXPECT_EQ(verified->payload, c.payload);
    EXPECT_EQ(boost::json::serialize(verified->header), std::string(R"({"alg":")") + c.name + "\"}");

    // One changed character anywhere in the signature is refused.
    std::string tampered = c.token;
    tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
    auto refused = VerifyCompact(key, tampered);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ErrInvalidSignature);
  }
}

TEST(JoseVectors, Ed25519SignsThePublishedSignature) {
  Key key = keyFromJWK(kEd25519PrivateJWK);
  auto token = SignCompact(key, R"({"alg":"EdDSA"})", "Example of Ed25519 signing");
  ASSERT_TRUE(token.has_value()) << ErrorText(token.error());
  EXPECT_EQ(*token, kEd25519Token);
}

TEST(JoseVectors, Thumbprints) {
  EXPECT_EQ(keyFromJWK(kThumbprintRSAJWK).Thumbprint(), kRSAThumbprint);
  EXPECT_EQ(keyFromJWK(kEd25519PrivateJWK).Thumbprint(), kEd25519Thumbprint);
}

TEST(JoseKeys, GeneratedKeysSignVerifyAndSurviveTheirPEM) {
  for (Algorithm alg : {Algorithm::RS256, Algorithm::ES256, Algorithm::EdDSA}) {
    SCOPED_TRACE(AlgorithmName(alg));
    auto key = Key::Generate(alg);
    ASSERT_TRUE(key.has_value()) << ErrorText(key.error());
    auto pem = key->PrivatePEM();
    ASSERT_TRUE(pem.has_value());
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----")) << *pem;
    auto reread = Key::FromPrivatePEM(*pem);
    ASSERT_TRUE(reread.has_value()) << ErrorText(reread.error());
    EXPECT_EQ(reread->Alg(), alg);
    EXPECT_EQ(reread->Thumbprint(), key->Thumbprint());

    boost::json::object claims{{"sub", "u1"}, {"n", 1}};
    const std::string kid = key->Thumbprint();
    auto jwt = SignJWT(*reread, kid, claims);
    ASSERT_TRUE(jwt.has_value()) << ErrorText(jwt.error());

    // The verifier needs nothing but the published JWK.
    auto published = Key::FromJWK(key->PublicJWK(kid));
    ASSERT_TRUE(published.has_value()) << ErrorText(published.error());
    EXPECT_FALSE(published->HasPrivate());
    EXPECT_EQ(published->Thumbprint(), kid);
    auto verified = VerifyCompact(*published, *jwt);
    ASSERT_TRUE(verified.has_value()) << ErrorText(verified.error());
    EXPECT_EQ(boost::json::serialize(verified->header), std::string(R"({"alg":")") + std::string(AlgorithmName(alg)) +
                                                            R"(","kid":")" + kid + R"(","typ":"JWT"})");
    EXPECT_EQ(verified->payload, R"({"sub":"u1","n":1})");

    auto public_pem = published->PrivatePEM();
    ASSERT_FALSE(public_pem.has_value());
    EXPECT_TRUE(Is(public_pem.error(), ErrBadKey));
    EXPECT_FALSE(SignJWT(*published, kid, claims).has_value());
  }
}

TEST(JoseKeys, PublicJWKHasTheMembersVerifiersLookFor) {
  auto key = Key::Generate(Algorithm::ES256);
  ASSERT_TRUE(key.has_value());
  boost::json::object jwk = key->PublicJWK("k1");
  std::string names;
  for (const auto& m : jwk) names += std::string(m.key()) + ",";
  EXPECT_EQ(names, "kty,use,alg,kid,crv,x,y,");
  EXPECT_EQ(jwk.at("use"), "sig");
  EXPECT_EQ(jwk.at("alg"), "ES256");
  EXPECT_FALSE(jwk.contains("d"));
}

TEST(JoseKeys, RefusesKeysThatAreNotUsable) {
  struct Case {
    const char* name;
    const char* jwk;
  };
  const Case cases[] = {
      {"no kty", R"({"n":"AQAB","e":"AQAB"})"},
      {"symmetric",
       R"({"kty":"oct","k":"AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow"})"},
      {"short RSA", R"({"kty":"RSA","n":"wQ","e":"AQAB"})"},
      {"point off the curve",
       R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a1"})"},
      {"other curve", R"({"kty":"EC","crv":"P-384","x":"AA","y":"AA"})"},
      {"Ed448", R"({"kty":"OKP","crv":"Ed448","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})"},
      {"x of another key",
       R"({"kty":"OKP","crv":"Ed25519","d":"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"})"},
      {"alg of another key",
       R"({"kty":"OKP","crv":"Ed25519","alg":"RS256","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})"},
      {"padded member", R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo="})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = Key::FromJWK(boost::json::parse(c.jwk).as_object());
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(Is(key.error(), ErrBadKey)) << ErrorText(key.error());
  }
  auto pem = Key::FromPrivatePEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(pem.has_value());
  EXPECT_TRUE(Is(pem.error(), ErrBadKey));
}

TEST(JoseJWS, RefusesTokensTheKeyDidNotSign) {
  Key ed = keyFromJWK(kEd25519PrivateJWK);
  const std::string payload = Base64URLEncode("Example of Ed25519 signing");
  const std::string sig = std::string(kEd25519Token).substr(std::string(kEd25519Token).rfind('.') + 1);
  struct Case {
    const char* name;
    std::string token;
    Error want;
  };
  const Case cases[] = {
      {"two parts", "eyJhbGciOiJFZERTQSJ9." + payload, ErrMalformedJWS},
      {"four parts", std::string(kEd25519Token) + ".AA", ErrMalformedJWS},
      {"padded signature", std::string(kEd25519Token) + "==", ErrMalformedJWS},
      {"header not an object", Base64URLEncode("[1]") + "." + payload + "." + sig, ErrMalformedJWS},
      {"header not JSON", Base64URLEncode("{") + "." + payload + "." + sig, ErrMalformedJWS},
      {"alg none", Base64URLEncode(R"({"alg":"none"})") + "." + payload + ".", ErrInvalidSignature},
      {"alg of another key", Base64URLEncode(R"({"alg":"RS256"})") + "." + payload + "." + sig, ErrInvalidSignature},
      {"no alg", Base64URLEncode(R"({"typ":"JWT"})") + "." + payload + "." + sig, ErrInvalidSignature},
      {"critical extension", Base64URLEncode(R"({"alg":"EdDSA","crit":["exp"],"exp":1})") + "." + payload + "." + sig,
       ErrInvalidSignature},
      {"other payload", "eyJhbGciOiJFZERTQSJ9." + Base64URLEncode("Example of Ed25519 signinG") + "." + sig,
       ErrInvalidSignature},
      {"empty signature", "eyJhbGciOiJFZERTQSJ9." + payload + ".", ErrInvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = VerifyCompact(ed, c.token);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), c.want);
  }

  // An ES256 signature of the wrong length, and one key's token under another.
  Key ec = keyFromJWK(kECPublicJWK);
  std::string short_sig = std::string(kECToken).substr(0, std::string(kECToken).size() - 2);
  EXPECT_EQ(VerifyCompact(ec, short_sig).error(), ErrInvalidSignature);
  auto other = Key::Generate(Algorithm::ES256);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(VerifyCompact(*other, kECToken).error(), ErrInvalidSignature);
}

TEST(JoseAlgorithms, NamesAndNothingElse) {
  EXPECT_EQ(ParseAlgorithm("RS256"), Algorithm::RS256);
  EXPECT_EQ(ParseAlgorithm("ES256"), Algorithm::ES256);
  EXPECT_EQ(ParseAlgorithm("EdDSA"), Algorithm::EdDSA);
  for (const char* name : {"none", "HS256", "rs256", "", "Ed25519"}) {
    EXPECT_EQ(ParseAlgorithm(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace latchkey::jose
