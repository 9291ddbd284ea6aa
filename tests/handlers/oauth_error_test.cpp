#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handlers/oauth_handler.h"
#include "models/api_error.h"
#include "services/service.h"

namespace latchkey::handlers {
namespace {

http::Context NewContext(std::string body = "", std::string content_type = "", std::string authorization = "") {
  http::Request req{http::beast_http::verb::post, "/oauth/token", 11};
  if (!content_type.empty()) req.set(http::beast_http::field::content_type, content_type);
  if (!authorization.empty()) req.set(http::beast_http::field::authorization, authorization);
  req.body() = std::move(body);
  req.prepare_payload();
  return http::Context(std::move(req), "127.0.0.1");
}

TEST(OAuthErrorJSON, MapsByIdentity) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"invalid_request", services::ErrInvalidRequest, 400,
       R"({"error":"invalid_request","error_description":"Invalid request parameters"})"},
      {"unauthorized_client", services::ErrUnauthorizedClient, 400,
       R"({"error":"unauthorized_client","error_description":"Client not authorized"})"},
      {"access_denied", services::ErrAccessDenied, 403,
       R"({"error":"access_denied","error_description":"Access denied"})"},
      {"invalid_client", services::ErrInvalidClient, 401,
       R"({"error":"invalid_client","error_description":"Invalid client credentials"})"},
      {"invalid_grant", services::ErrInvalidGrant, 400,
       R"({"error":"invalid_grant","error_description":"Invalid or expired grant"})"},
      {"unsupported_grant_type", services::ErrUnsupportedGrantType, 400,
       R"({"error":"unsupported_grant_type","error_description":"Grant type not supported"})"},
      {"wrapped invalid_grant", Wrap("exchange: ", services::ErrInvalidGrant), 500,
       R"({"error":"server_error","error_description":"An unexpected error occurred"})"},
      {"same text, other value", NewError("invalid_client"), 500,
       R"({"error":"server_error","error_description":"An unexpected error occurred"})"},
      {"internal", models::ErrInternal, 500,
       R"({"error":"server_error","error_description":"An unexpected error occurred"})"},
      {"account API value", models::ErrUnauthorized, 500,
       R"({"error":"server_error","error_description":"An unexpected error occurred"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx = NewContext();
    oauthErrorJSON(ctx, c.err);
    http::Response& res = ctx.Res();
    EXPECT_EQ(res.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[http::beast_http::field::content_type], "application/json; charset=utf-8");
    bool www = res.find(http::beast_http::field::www_authenticate) != res.end();
    EXPECT_EQ(www, c.status == 401);
    if (www) {
      EXPECT_EQ(res[http::beast_http::field::www_authenticate], "Basic realm=\"oauth\"");
    }
    // A server error stays attached, so that the request log says why.
    EXPECT_EQ(ctx.Errors(), c.status == 500 ? std::vector<Error>{c.err} : std::vector<Error>{});
  }
}

TEST(ExtractClientAuth, BasicFirstThenForm) {
  const std::string form = "client_id=form-id&client_secret=form+secret";
  struct Case {
    std::string name;
    std::string authorization;
    std::string body;
    services::ClientAuth want;
  };
  const Case cases[] = {
      {"form only", "", form, {"form-id", "form secret", false}},
      {"Basic wins", "Basic d2ViOndlYi1zZWNyZXQ=", form, {"web", "web-secret", true}},
      {"Basic kept undecoded", "Basic YmFzaWMlMkRjbGllbnQ6YStiJTNB", "", {"basic%2Dclient", "a+b%3A", true}},
      {"split at the first colon", "Basic aWQ6YTpi", "", {"id", "a:b", true}},
      {"malformed Basic counts as none", "Basic !!!", form, {"form-id", "form secret", false}},
      {"Bearer is no client credential", "Bearer abc", form, {"form-id", "form secret", false}},
      {"nothing", "", "", {"", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx = NewContext(c.body, "application/x-www-form-urlencoded", c.authorization);
    services::ClientAuth got = extractClientAuth(ctx);
    EXPECT_EQ(got.ClientID, c.want.ClientID);
    EXPECT_EQ(got.ClientSecret, c.want.ClientSecret);
    EXPECT_EQ(got.FromBasic, c.want.FromBasic);
  }
}

}  // namespace
}  // namespace latchkey::handlers
