// Back-channel logout from the sending side, against a listener of the
// test's own: the logout token the client receives and verifies against the
// published key set, and what each kind of answer (or none) means for the
// notice.
#include "services/backchannel_logout.h"

#include "services/outbox.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "jose/jws.h"
#include "repositories/openid_repository.h"
#include "repositories/signing_key_repository.h"
#include "support/sockets.h"
#include "support/stores.h"
#include "util/base64url.h"
#include "util/form_encoding.h"
#include "util/secret_box.h"

namespace latchkey::services {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKEK = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kIssuer = "https://id.latchkey.test";

class BackchannelLogoutTest : public ::testing::Test {
 protected:
  BackchannelLogoutTest()
      : keys_(std::make_shared<KeyRing>(repositories::NewSigningKeyRepository(db_.Pool()), *SecretBox::FromBase64(kKEK),
                                        KeyTimings{24h, 720h, 1h})),
        tokens_(std::make_shared<IDTokens>(kIssuer, keys_, std::make_shared<repositories::OpenIDRepository>(db_.Pool()),
                                           1h)),
        sender_(tokens_, 1s) {}

  std::string Notice(const std::string& uri, const std::string& alg = "RS256") {
    return EncodeLogoutNotice({"rp", alg, uri, "user-1", "session-1"});
  }

  // Delivers payload while the listener answers answer; the error and the
  // request the listener read.
  std::pair<Error, std::string> DeliverAnswered(const std::string& payload, const std::string& answer) {
    auto delivered = std::async(std::launch::async, [&] { return sender_.Deliver(payload); });
    std::string request = listener_.AnswerNextRequest(answer);
    return {delivered.get(), request};
  }

  std::string URI() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/logout"; }

  testing::TestDatabase db_;
  testing::LoopbackListener listener_;
  std::shared_ptr<KeyRing> keys_;
  std::shared_ptr<IDTokens> tokens_;
  BackchannelLogout sender_;
};

TEST_F(BackchannelLogoutTest, TheClientGetsALogoutTokenThatVerifiesAgainstTheKeySet) {
  for (const std::string alg : {"RS256", "EdDSA"}) {
    SCOPED_TRACE(alg);
    auto [err, request] = DeliverAnswered(Notice(URI(), alg), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(err) << ErrorText(err);
    ASSERT_TRUE(request.starts_with("POST /logout HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    const FormFields form = ParseURLEncoded(request.substr(request.find("\r\n\r\n") + 4));
    ASSERT_EQ(form.size(), 1u);
    ASSERT_EQ(form[0].first, "logout_token");
    const std::string token = form[0].second;

    // As the client checks it: the key by kid from the key set.
    const boost::json::object header =
        boost::json::parse(*Base64URLDecode(token.substr(0, token.find('.')))).as_object();
    EXPECT_EQ(header.at("typ"), "logout+jwt");
    EXPECT_EQ(header.at("alg").as_string(), alg);
    const boost::json::value set = boost::json::parse(*keys_->JWKS());
    std::optional<jose::VerifiedJWS> verified;
    for (const auto& k : set.at("keys").as_array()) {
      if (k.at("kid") == header.at("kid")) verified = *jose::VerifyCompact(*jose::Key::FromJWK(k.as_object()), token);
    }
    ASSERT_TRUE(verified.has_value()) << "no key of the set verifies the token";
    const boost::json::object claims = boost::json::parse(verified->payload).as_object();
    EXPECT_EQ(claims.at("iss"), kIssuer);
    EXPECT_EQ(claims.at("aud"), "rp");
    EXPECT_EQ(claims.at("sub"), "user-1");
    EXPECT_EQ(claims.at("sid"), "session-1");
    EXPECT_EQ(boost::json::serialize(claims.at("events")),
              R"({"http://schemas.openid.net/event/backchannel-logout":{}})");
    EXPECT_GE(claims.at("jti").as_string().size(), 16u);
    EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 120);
    EXPECT_FALSE(claims.contains("nonce"));
  }
  // Every token is a new one.
  auto [a, first] = DeliverAnswered(Notice(URI()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto [b, second] = DeliverAnswered(Notice(URI()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(first.substr(first.find("\r\n\r\n")), second.substr(second.find("\r\n\r\n")));
}

TEST_F(BackchannelLogoutTest, AnswersDecideWhetherTheNoticeIsTriedAgain) {
  struct Case {
    const char* answer;
    bool ok;
    bool refused;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, false},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, false},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false, true},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, true},
      {"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n", false, false},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false, false},
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto [err, request] = DeliverAnswered(Notice(URI()), c.answer);
    EXPECT_EQ(!err, c.ok) << ErrorText(err);
    EXPECT_EQ(Is(err, ErrUndeliverable), c.refused) << ErrorText(err);
  }
}

TEST_F(BackchannelLogoutTest, ADeadOrAbsentClientFailsWithinTheTimeout) {
  // The listener takes the connection and never answers.
  const auto start = std::chrono::steady_clock::now();
  Error silent = sender_.Deliver(Notice(URI()));
  EXPECT_TRUE(silent);
  EXPECT_FALSE(Is(silent, ErrUndeliverable));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(listener_.HasPending());

  Error refused = sender_.Deliver(Notice("http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/"));
  EXPECT_TRUE(refused);
  EXPECT_FALSE(Is(refused, ErrUndeliverable));
  for (const char* payload : {"", "[]", R"({"client_id":"rp"})"}) {
    SCOPED_TRACE(payload);
    EXPECT_TRUE(Is(sender_.Deliver(payload), ErrUndeliverable));
  }
}

}  // namespace
}  // namespace latchkey::services
