#include "http/context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/request_builder.h"

namespace latchkey::http {
namespace {

using testing::MakeRequest;

Context Make(std::string_view method, std::string_view target, std::string body = "",
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return Context(MakeRequest(method, target, std::move(body), headers), "127.0.0.1");
}

TEST(ContextTest, PathIsDecodedAndQueryReadsFirstValues) {
  Context c = Make("GET", "/a%20b/c%2Fd?x=1&x=2&y=a+b&z=%41%42&bad=%zz&empty=&semi=1;2&flag");
  EXPECT_EQ(c.Path(), "/a b/c/d");
  EXPECT_EQ(c.Method(), "GET");
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"x", "1"}, {"y", "a b"}, {"z", "AB"}, {"bad", ""}, {"empty", ""}, {"semi", ""}, {"flag", ""}, {"missing", ""},
  };
  for (const Case& q : cases) {
    SCOPED_TRACE(q.name);
    EXPECT_EQ(c.Query(q.name), q.want);
  }
  // A pair that does not decode is dropped without losing the others.
  EXPECT_EQ(c.FormValue("bad"), std::nullopt);
  EXPECT_EQ(c.FormValue("empty"), std::optional<std::string>(""));
  EXPECT_EQ(c.FormValue("flag"), std::optional<std::string>(""));
}

TEST(ContextTest, HeaderAndContentType) {
  Context c =
      Make("POST", "/", "{}", {{"content-type", " Application/JSON ; charset=utf-8"}, {"X-A", "one"}, {"x-a", "two"}});
  EXPECT_EQ(c.ContentType(), "application/json");
  EXPECT_EQ(c.Header("X-a"), std::optional<std::string_view>("one"));
  EXPECT_EQ(c.Header("X-Missing"), std::nullopt);
  EXPECT_EQ(Make("POST", "/").ContentType(), "");
}

TEST(ContextTest, URLEncodedFormComesBeforeTheQuery) {
  Context c = Make("POST", "/t?grant_type=from_query&only_query=q&both=q",
                   "grant_type=authorization_code&code=a%2Bb+c&both=body&both=second&blank=",
                   {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}});
  EXPECT_EQ(c.PostForm("grant_type"), "authorization_code");
  EXPECT_EQ(c.PostForm("code"), "a+b c");
  EXPECT_EQ(c.PostForm("both"), "body");
  EXPECT_EQ(c.PostForm("only_query"), "");  // the body alone
  EXPECT_EQ(c.FormValue("both"), std::optional<std::string>("body"));
  EXPECT_EQ(c.FormValue("only_query"), std::optional<std::string>("q"));
  EXPECT_EQ(c.FormValue("blank"), std::optional<std::string>(""));
  EXPECT_EQ(c.FormValue("nowhere"), std::nullopt);
}

TEST(ContextTest, BodyOfAnotherTypeIsNoForm) {
  for (const char* type : {"application/json", "text/plain", ""}) {
    SCOPED_TRACE(type);
    std::vector<std::pair<std::string, std::string>> headers;
    if (*type != '\0') headers.emplace_back("Content-Type", type);
    Context c = Make("POST", "/t?token=from_query", "token=from_body", headers);
    EXPECT_EQ(c.PostForm("token"), "");
    EXPECT_EQ(c.FormValue("token"), std::optional<std::string>("from_query"));
  }
}

TEST(ContextTest, MultipartForm) {
  const std::string ok_body =
      "preamble is ignored\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"token\"\r\n"
      "\r\n"
      "tok-123\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"note\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "two\r\nlines\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
      "\r\n"
      "file contents\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"token\"\r\n"
      "\r\n"
      "second\r\n"
      "--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string token, note, upload;
  };
  const Case cases[] = {
      {"well formed", "multipart/form-data; boundary=XyZ", ok_body, "tok-123", "two\r\nlines", ""},
      {"quoted boundary", "Multipart/Form-Data; boundary=\"XyZ\"", ok_body, "tok-123", "two\r\nlines", ""},
      {"no closing delimiter", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\ntok-123\r\n", "", "", ""},
      {"header line without colon", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--\r\n", "", "", ""},
      {"no boundary parameter", "multipart/form-data", ok_body, "", "", ""},
      {"other boundary", "multipart/form-data; boundary=Other", ok_body, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Make("POST", "/t?token=from_query", c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(ctx.PostForm("token"), c.token);
    EXPECT_EQ(ctx.PostForm("note"), c.note);
    EXPECT_EQ(ctx.PostForm("upload"), c.upload);
    EXPECT_EQ(ctx.FormValue("token"), std::optional<std::string>(c.token.empty() ? "from_query" : c.token));
  }
}

TEST(ContextTest, BasicAuth) {
  using Creds = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::optional<std::string> header;
    Creds want;
  };
  // base64("client-1:s3cret") = Y2xpZW50LTE6czNjcmV0, base64("id:a:b") = aWQ6YTpi,
  // base64("id:") = aWQ6, base64("nocolon") = bm9jb2xvbg==, base64("id:s") = aWQ6cw==
  const Case cases[] = {
      {"standard", "Basic Y2xpZW50LTE6czNjcmV0", Creds({"client-1", "s3cret"})},
      {"scheme in lower case", "basic Y2xpZW50LTE6czNjcmV0", Creds({"client-1", "s3cret"})},
      {"scheme in capitals", "BASIC Y2xpZW50LTE6czNjcmV0", Creds({"client-1", "s3cret"})},
      {"split at the first colon", "Basic aWQ6YTpi", Creds({"id", "a:b"})},
      {"empty secret", "Basic aWQ6", Creds({"id", ""})},
      {"padded", "Basic aWQ6cw==", Creds({"id", "s"})},
      {"percent escapes stay as they are", "Basic aWQlM0E6cyUyMA==", Creds({"id%3A", "s%20"})},
      {"no colon", "Basic bm9jb2xvbg==", std::nullopt},
      {"missing padding", "Basic aWQ6cw", std::nullopt},
      {"not base64", "Basic !!!!", std::nullopt},
      {"padding inside", "Basic aW==Q6cw==", std::nullopt},
      {"url-safe alphabet", "Basic aWQ6-_8=", std::nullopt},
      {"other scheme", "Bearer Y2xpZW50LTE6czNjcmV0", std::nullopt},
      {"scheme without credentials", "Basic", std::nullopt},
      {"no header", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("Authorization", *c.header);
    EXPECT_EQ(Make("POST", "/", "", headers).BasicAuth(), c.want);
  }
}

TEST(ContextTest, BearerToken) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"standard", "Bearer abc.def", "abc.def"},
      {"kept untrimmed", "Bearer \u00a0abc", "\u00a0abc"},
      {"scheme in lower case", "bearer abc", std::nullopt},
      {"scheme without a space", "Bearer", std::nullopt},
      {"other scheme", "Basic aWQ6cw==", std::nullopt},
      {"no header", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("Authorization", *c.header);
    EXPECT_EQ(Make("GET", "/", "", headers).BearerToken(), c.want);
  }
}

TEST(ContextTest, ResponseWriting) {
  Context c = Make("GET", "/");
  EXPECT_FALSE(c.Written());
  EXPECT_EQ(c.ResponseStatus(), 200);
  c.SetHeader("X-RateLimit-Limit", "10");
  EXPECT_FALSE(c.Written());
  c.JSON(201, boost::json::object{{"b", 1}, {"a", "x y"}});
  EXPECT_TRUE(c.Written());
  EXPECT_EQ(c.ResponseStatus(), 201);
  Response res = c.TakeResponse();
  EXPECT_EQ(res.body(), R"({"b":1,"a":"x y"})");
  EXPECT_EQ(res[beast_http::field::content_type], kJSONContentType);
  EXPECT_EQ(res["X-RateLimit-Limit"], "10");

  Context r = Make("GET", "/");
  r.Redirect(302, "http://front.test/oauth?session=abc");
  EXPECT_TRUE(r.Written());
  Response redirect = r.TakeResponse();
  EXPECT_EQ(redirect.result_int(), 302u);
  EXPECT_EQ(redirect[beast_http::field::location], "http://front.test/oauth?session=abc");

  Context s = Make("GET", "/");
  s.Status(204);
  EXPECT_TRUE(s.Written());
  EXPECT_EQ(s.ResponseStatus(), 204);
  EXPECT_EQ(s.Param("anything"), "");
}

}  // namespace
}  // namespace latchkey::http
