// The JOSE module against jwcrypto (Debian's python3-jwcrypto): what one
// signs the other verifies, and both compute the same thumbprints.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "jose/jws.h"
#include "jose/key.h"
#include "support/scratch_dir.h"

namespace latchkey::jose {
namespace {

// Runs the checker with input on its standard input; its standard output.
std::string runChecker(const std::string& input) {
  const testing::ScratchDir dir("jose_check");
  const auto in = dir / "in.json";
  std::ofstream(in) << input;
  // Debian's interpreter, where python3-jwcrypto is installed.
  const std::string command = "/usr/bin/python3 " LATCHKEY_SOURCE_DIR "/tests/jose/jwcrypto_check.py < " + in.string();
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "checker failed: " << out;
  }
  return out;
}

TEST(JoseCrossCheck, JwcryptoAgrees) {
  struct Made {
    Key key;
    std::string kid;
  };
  std::vector<Made> keys;
  boost::json::array cases;
  for (Algorithm alg : {Algorithm::RS256, Algorithm::ES256, Algorithm::EdDSA}) {
    auto key = Key::Generate(alg);
    ASSERT_TRUE(key.has_value());
    const std::string kid = key->Thumbprint();
    boost::json::object claims{{"sub", "u1"}, {"alg", AlgorithmName(alg)}};
    auto token = SignJWT(*key, kid, claims);
    ASSERT_TRUE(token.has_value());
    auto pem = key->PrivatePEM();
    ASSERT_TRUE(pem.has_value());
    cases.push_back(boost::json::object{{"jwk", key->PublicJWK(kid)}, {"token", *token}, {"pem", *pem}});
    keys.push_back({*key, kid});
  }
  const std::string out = runChecker(boost::json::serialize(boost::json::object{{"cases", cases}}));
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(out, ec);
  ASSERT_FALSE(ec) << out;
  const auto& results = answer.at("results").as_array();
  ASSERT_EQ(results.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string alg(AlgorithmName(keys[i].key.Alg()));
    SCOPED_TRACE(alg);
    const auto& r = results[i].as_object();
    EXPECT_EQ(r.at("thumbprint").as_string(), keys[i].kid);
    EXPECT_EQ(r.at("claims").at("alg").as_string(), alg);
    EXPECT_EQ(r.at("header").at("kid").as_string(), keys[i].kid);
    EXPECT_EQ(r.at("header").at("typ").as_string(), "JWT");

    auto verified = VerifyCompact(keys[i].key, r.at("token").as_string());
    ASSERT_TRUE(verified.has_value()) << ErrorText(verified.error());
    EXPECT_EQ(boost::json::parse(verified->payload).at("iss").as_string(), "jwcrypto");
  }
}

}  // namespace
}  // namespace latchkey::jose
