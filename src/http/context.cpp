#include "http/context.h"

#include <cctype>

#include <boost/json/serialize.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "http/form.h"

namespace latchkey::http {
namespace {

std::optional<std::string> FindField(const FormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

bool EqualFoldPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string RequestPath(std::string_view target) {
  std::string_view raw_path = target.substr(0, target.find('?'));
  if (!raw_path.starts_with('/')) {
    // Absolute form ("http://host/path"): the path of the URL.
    if (auto parsed = boost::urls::parse_uri(raw_path)) raw_path = parsed->encoded_path();
  }
  auto pct = boost::urls::make_pct_string_view(raw_path);
  if (!pct) return std::string(raw_path);
  std::string path;
  path.reserve(pct->decoded_size());
  for (char ch : boost::urls::decode_view(*pct)) path.push_back(ch);
  return path;
}

namespace {

// Calls f with every segment of path, the empty text before a leading "/"
// not counted.
template <typename F>
void forEachSegment(std::string_view path, F&& f) {
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    f(path.substr(0, slash), slash == std::string_view::npos);
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

bool IsNormalPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path == "/") return true;
  bool normal = true;
  forEachSegment(path, [&](std::string_view seg, bool last) {
    if ((seg.empty() && !last) || seg == "." || seg == "..") normal = false;
  });
  return normal;
}

std::string NormalizePath(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  forEachSegment(path, [&](std::string_view seg, bool last) {
    trailing_slash = last && (seg.empty() || seg == "." || seg == "..");
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
  });
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  if (out.empty() || trailing_slash) out += '/';
  return out;
}

Context::Context(Request request, std::string client_ip)
    : request_(std::move(request)), client_ip_(std::move(client_ip)) {
  // The query is kept raw and decoded pair by pair, so one bad escape in it
  // loses only that pair.
  std::string_view target = request_.target();
  if (const auto q = target.find('?'); q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
  path_ = RequestPath(target);
  response_.version(request_.version());
  response_.result(beast_http::status::ok);
}

std::string_view Context::Method() const { return request_.method_string(); }

std::optional<std::string_view> Context::Header(std::string_view name) const {
  auto it = request_.find(name);
  if (it == request_.end()) return std::nullopt;
  return it->value();
}

std::string Context::ContentType() const {
  auto value = Header("Content-Type");
  if (!value) return "";
  std::string_view media = value->substr(0, value->find(';'));
  const auto first = media.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  media = media.substr(first, media.find_last_not_of(" \t") - first + 1);
  std::string out(media);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

const FormFields& Context::QueryFields() const {
  // Handlers read several parameters of one query; it is decoded once.
  if (!query_parsed_) {
    query_ = ParseURLEncoded(raw_query_);
    query_parsed_ = true;
  }
  return query_;
}

std::string Context::Query(std::string_view name) const { return FindField(QueryFields(), name).value_or(""); }

void Context::ParseFormOnce() const {
  if (form_parsed_) return;
  form_parsed_ = true;
  const std::string type = ContentType();
  if (type == "application/x-www-form-urlencoded") {
    form_ = ParseURLEncoded(request_.body());
  } else if (type == "multipart/form-data") {
    auto header = Header("Content-Type");
    if (auto boundary = MediaTypeParam(header.value_or(""), "boundary")) {
      form_ = ParseMultipart(request_.body(), *boundary);
    }
  }
}

std::string Context::PostForm(std::string_view name) const {
  ParseFormOnce();
  return FindField(form_, name).value_or("");
}

std::optional<std::string> Context::FormValue(std::string_view name) const {
  ParseFormOnce();
  if (auto v = FindField(form_, name)) return v;
  return FindField(QueryFields(), name);
}

std::optional<std::pair<std::string, std::string>> Context::BasicAuth() const {
  constexpr std::string_view kPrefix = "Basic ";
  auto header = Header("Authorization");
  if (!header || !EqualFoldPrefix(*header, kPrefix)) return std::nullopt;
  auto decoded = DecodeBase64Std(header->substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

std::optional<std::string> Context::BearerToken() const {
  constexpr std::string_view kPrefix = "Bearer ";
  auto value = Header("Authorization");
  // The scheme is matched exactly: other spellings and schemes carry no bearer
  // token. The rest is handed on untrimmed; validation trims it.
  if (!value || !value->starts_with(kPrefix)) return std::nullopt;
  return std::string(value->substr(kPrefix.size()));
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

void Context::Next() {
  if (chain_ == nullptr) return;
  // index_ is the next handler to start; a nested Next advances it, so a
  // handler that already ran the rest of the chain leaves nothing for its
  // caller's loop.
  while (!aborted_ && index_ < chain_->size()) {
    const std::size_t i = index_++;
    (*chain_)[i](*this);
  }
}

void Context::Abort() { aborted_ = true; }

bool Context::IsAborted() const { return aborted_; }

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (value.empty()) {
    response_.erase(name);
    return;
  }
  response_.set(name, value);
}

void Context::JSON(int status, const boost::json::value& v) { JSONText(status, boost::json::serialize(v)); }

void Context::JSONText(int status, std::string body) { Data(status, kJSONContentType, std::move(body)); }

void Context::Data(int status, std::string_view content_type, std::string body) {
  response_.result(static_cast<unsigned>(status));
  response_.set(beast_http::field::content_type, content_type);
  response_.body() = std::move(body);
  written_ = true;
}

void Context::Status(int status) {
  response_.result(static_cast<unsigned>(status));
  written_ = true;
}

void Context::Redirect(int status, std::string_view location) {
  response_.result(static_cast<unsigned>(status));
  response_.set(beast_http::field::location, location);
  written_ = true;
}

int Context::ResponseStatus() const { return static_cast<int>(response_.result_int()); }

void Context::SetRoute(std::string full_path, std::vector<std::pair<std::string, std::string>> params,
                       const HandlersChain* chain) {
  full_path_ = std::move(full_path);
  params_ = std::move(params);
  chain_ = chain;
}

void Context::Run() {
  index_ = 0;
  aborted_ = false;
  Next();
}

Response Context::TakeResponse() { return std::move(response_); }

}  // namespace latchkey::http
