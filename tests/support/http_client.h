// A small blocking HTTP/1.1 client for tests, over Beast: one connection to
// 127.0.0.1:port that sends requests one after the other (keep-alive) and
// reads whole responses, with a deadline on every exchange.
//
//   HttpConnection conn(server.Port());
//   auto r = conn.Send("GET", "/api/v1/me", "", {{"Authorization", "Bearer x"}});
//   ASSERT_TRUE(r) << ErrorText(r.error());
//   EXPECT_EQ(r->status, 401);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace latchkey::testing {

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // The first value of a header (any case of name), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

using ClientHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpConnection {
 public:
  explicit HttpConnection(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Whether the connection was made.
  Error ConnectError() const;

  // Sends one request (Host is added, Content-Length set whenever there is a
  // body or the method usually carries one) and reads its response.
  Result<ClientResponse> Send(std::string_view method, std::string_view target, std::string_view body = "",
                              const ClientHeaders& headers = {});
  // Writes bytes as they are, without reading anything.
  Error SendRaw(std::string_view bytes);
  // Reads one response, e.g. after SendRaw.
  Result<ClientResponse> ReadResponse();
  // Whether the server closes the connection within the timeout: true when
  // the end of the stream is read, false when the deadline passes first.
  // Any bytes read on the way are discarded.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request over a fresh connection.
Result<ClientResponse> SendRequest(unsigned short port, std::string_view method, std::string_view target,
                                   std::string_view body = "", const ClientHeaders& headers = {});

}  // namespace latchkey::testing
