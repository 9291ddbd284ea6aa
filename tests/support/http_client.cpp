#include "support/http_client.h"

#include <cctype>
#include <exception>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace latchkey::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

std::optional<std::string> ClientResponse::Header(std::string_view name) const {
  const std::string lower = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return std::nullopt;
}

struct HttpConnection::Impl {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  std::chrono::milliseconds timeout;
  Error connect_error;
};

HttpConnection::HttpConnection(unsigned short port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  beast::error_code ec;
  impl_->stream.expires_after(timeout);
  impl_->stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) impl_->connect_error = NewError("connect: " + ec.message());
}

HttpConnection::~HttpConnection() {
  beast::error_code ec;
  impl_->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  impl_->stream.socket().close(ec);
}

Error HttpConnection::ConnectError() const { return impl_->connect_error; }

Error HttpConnection::SendRaw(std::string_view bytes) {
  if (impl_->connect_error) return impl_->connect_error;
  beast::error_code ec;
  impl_->stream.expires_after(impl_->timeout);
  asio::write(impl_->stream, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return NewError("write: " + ec.message());
  return Ok();
}

Result<ClientResponse> HttpConnection::ReadResponse() {
  if (impl_->connect_error) return Fail(impl_->connect_error);
  beast::error_code ec;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  impl_->stream.expires_after(impl_->timeout);
  bhttp::read(impl_->stream, impl_->buffer, parser, ec);
  if (ec) return Fail(NewError("read: " + ec.message()));
  const auto& res = parser.get();
  ClientResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) out.headers.emplace_back(Lower(field.name_string()), std::string(field.value()));
  out.body = res.body();
  return out;
}

Result<ClientResponse> HttpConnection::Send(std::string_view method, std::string_view target, std::string_view body,
                                            const ClientHeaders& headers) {
  if (impl_->connect_error) return Fail(impl_->connect_error);
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::string(body);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();
  beast::error_code ec;
  impl_->stream.expires_after(impl_->timeout);
  bhttp::write(impl_->stream, req, ec);
  if (ec) return Fail(NewError("write: " + ec.message()));
  return ReadResponse();
}

bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  if (impl_->connect_error) return false;
  impl_->stream.expires_after(timeout);
  char scratch[4096];
  for (;;) {
    beast::error_code ec;
    impl_->stream.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    if (ec) return false;  // the deadline passed
  }
}

Result<ClientResponse> SendRequest(unsigned short port, std::string_view method, std::string_view target,
                                   std::string_view body, const ClientHeaders& headers) {
  HttpConnection conn(port);
  if (Error err = conn.ConnectError()) return Fail(err);
  return conn.Send(method, target, body, headers);
}

}  // namespace latchkey::testing
