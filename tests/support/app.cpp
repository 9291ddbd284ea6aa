#include "support/app.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/url.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "http/server.h"
#include "services/helpers.h"
#include "startup/components.h"
#include "startup/routes.h"
#include "support/http_client.h"
#include "support/users.h"
#include "util/form_encoding.h"
#include "util/secret_box.h"
#include "util/smtp_url.h"

namespace latchkey::testing {
namespace {

std::string JSONArray(const std::vector<std::string>& items) {
  boost::json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return boost::json::serialize(a);
}

std::string Base64(std::string_view in, bool url) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  if (url) {
    for (char& ch : out) {
      if (ch == '+') ch = '-';
      if (ch == '/') ch = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

}  // namespace

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    AppendFormEscaped(k, out);
    out.push_back('=');
    AppendFormEscaped(v, out);
  }
  return out;
}

namespace {

std::string QueryParam(std::string_view url_text, std::string_view name) {
  auto parsed = boost::urls::parse_uri_reference(url_text);
  if (!parsed) return "";
  for (auto p : parsed->params()) {
    if (p.key == name) return std::string(p.value);
  }
  return "";
}

}  // namespace

std::optional<std::string> HttpResult::Header(const std::string& name) const {
  std::string lower;
  for (char ch : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return std::nullopt;
}

boost::json::value HttpResult::JSON() const {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << "body is no JSON: " << body;
  return v;
}

struct TestApp::Impl {
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

TestApp::TestApp(AppOptions options) : impl_(std::make_unique<Impl>()) {
  database_ = std::make_unique<TestDatabase>();
  redis_ = std::make_unique<TestRedis>();
  startup::ComponentOptions component_options{services::TokenConfigFor(options.access_ttl, options.refresh_reuse_grace),
                                              options.client_auth_cache_ttl, options.frontend_url};
  if (!options.issuer_url.empty()) {
    // As at start: an issuer has signing keys.
    component_options.key_box = *SecretBox::FromBase64(kTestKeyEncryptionKey);
    component_options.key_timings = {std::chrono::hours(24), std::chrono::hours(720), std::chrono::hours(1)};
    component_options.issuer_url = options.issuer_url;
  }
  if (options.key_encryption_key) component_options.key_box = *SecretBox::FromBase64(kTestKeyEncryptionKey);
  component_options.second_factor_policy = options.second_factor_policy;
  if (!options.smtp_url.empty()) {
    component_options.key_box = *SecretBox::FromBase64(kTestKeyEncryptionKey);
    component_options.mail =
        services::MailerOptions{*ParseSMTPURL(options.smtp_url), "Latchkey <noreply@latchkey.test>",
                                options.smtp_ca_file, std::chrono::seconds(10)};
    component_options.outbox.first_retry = std::chrono::milliseconds(200);
    component_options.outbox.max_retry = std::chrono::seconds(1);
    component_options.outbox.interval = std::chrono::milliseconds(200);
  }
  std::shared_ptr<db::PgPool> pool = database_->Pool();
  if (options.through_proxy) {
    proxy_ = std::make_unique<PgProxy>(database_->URL());
    pool = *db::PgPool::Create(proxy_->URL());
  }
  startup::Components parts = startup::NewComponents(pool, redis_->Client(), component_options);
  if (parts.mailer && options.send_mail) parts.outbox->Start();
  user_repo_ = parts.users;
  oauth_repo_ = parts.oauth;
  position_repo_ = parts.positions;
  svc_ = parts.service;
  keys_ = parts.keys;
  outbox_ = parts.outbox;
  second_factors_ = parts.second_factors;
  impl_->router = startup::NewRouter(parts, {options.issuer_url, options.dynamic_registration});

  config::ServerConf serving;
  serving.Addr = "127.0.0.1:0";
  serving.IOThreads = 2;
  serving.Workers = 8;
  auto trusted = http::TrustedProxies::Parse(options.trusted_proxies);
  if (!trusted) ADD_FAILURE() << "trusted proxies: " << ErrorText(trusted.error());
  if (trusted) serving.TrustedProxies = *trusted;
  impl_->server = std::make_unique<http::Server>(startup::ServerOptionsFor(serving), *impl_->router);
  if (Error err = impl_->server->Listen()) {
    ADD_FAILURE() << "listen: " << ErrorText(err);
    return;
  }
  impl_->serving = std::thread([this] { (void)impl_->server->Serve(); });
}

TestApp::~TestApp() {
  if (outbox_) outbox_->Stop();
  if (impl_->server) impl_->server->Stop();
  if (impl_->serving.joinable()) impl_->serving.join();
}

unsigned short TestApp::port() const { return impl_->server->Port(); }

HttpResult TestApp::Request(const std::string& method, const std::string& target, const std::string& body,
                            const Headers& headers) {
  HttpResult result;
  Result<ClientResponse> r = SendRequest(port(), method, target, body, headers);
  if (!r) {
    ADD_FAILURE() << method << " " << target << ": " << ErrorText(r.error());
    return result;
  }
  result.status = r->status;
  result.headers = std::move(r->headers);
  result.body = std::move(r->body);
  return result;
}

std::unique_ptr<services::Service> TestApp::ServiceWithoutRedis() const {
  db::RedisOptions unreachable;
  unreachable.host = "127.0.0.1";
  unreachable.port = 1;
  unreachable.dial_timeout = std::chrono::milliseconds(500);
  auto pool = database_->Pool();
  return std::make_unique<services::Service>(repositories::NewUserRepository(pool),
                                             repositories::NewOAuthRepository(pool),
                                             repositories::NewPositionRepository(pool),
                                             std::make_shared<db::RedisClient>(unreachable), services::TokenConfig{});
}

TestClient TestApp::CreateClient(const std::string& client_id, const std::string& secret, bool trusted,
                                 const std::vector<std::string>& redirect_uris,
                                 const std::vector<std::string>& scopes) {
  TestClient out;
  out.secret = secret;
  auto hashed = services::HashClientSecret(secret);
  if (!hashed) {
    ADD_FAILURE() << "hash client secret: " << ErrorText(hashed.error());
    return out;
  }
  models::OAuthClient c;
  c.ClientID = client_id;
  c.ClientSecret = *hashed;
  c.Name = client_id + " app";
  c.RedirectURIs = JSONArray(redirect_uris);
  c.GrantTypes = JSONArray({"authorization_code", "refresh_token"});
  c.Scopes = JSONArray(scopes);
  c.Trusted = trusted;
  auto created = oauth_repo_->CreateOAuthClient(c);
  if (!created) {
    ADD_FAILURE() << "create client: " << ErrorText(created.error());
    return out;
  }
  out.record = *created;
  return out;
}

models::User TestApp::CreateUser(const std::string& email, const std::string& password, bool is_admin) {
  models::User created = CreateTestUser(*user_repo_, email, password);
  if (created.ID == UUID{}) return {};
  if (is_admin) {
    database_->Exec("UPDATE users SET is_admin = true WHERE id = '" + ToString(created.ID) + "'");
    created.IsAdmin = true;
  }
  return created;
}

services::TokenPair TestApp::Login(const TestClient& client, const std::string& email, const std::string& password,
                                   const std::string& scope) {
  services::TokenPair pair;
  auto uris = services::DecodeStringList(client.record.RedirectURIs);
  if (!uris || uris->empty()) {
    ADD_FAILURE() << "client has no redirect address";
    return pair;
  }
  const std::string redirect_uri = uris->front();
  const std::string verifier = Base64(ToString(NewUUID()) + ToString(NewUUID()), true);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  const std::string challenge = Base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), true);

  boost::urls::url authorize("/oauth/authorize");
  authorize.params().append({"client_id", client.record.ClientID});
  authorize.params().append({"redirect_uri", redirect_uri});
  authorize.params().append({"code_challenge", challenge});
  authorize.params().append({"code_challenge_method", "S256"});
  if (!scope.empty()) authorize.params().append({"scope", scope});
  HttpResult r = Request("GET", std::string(authorize.buffer()));
  if (r.status != 302) {
    ADD_FAILURE() << "authorize: " << r.status << " " << r.body;
    return pair;
  }
  const std::string session = QueryParam(r.Header("location").value_or(""), "session");

  boost::json::object login{{"session", session}, {"email", email}, {"password", password}};
  r = Request("POST", "/oauth/session/login", boost::json::serialize(login), {{"Content-Type", "application/json"}});
  if (r.status != 200) {
    ADD_FAILURE() << "login: " << r.status << " " << r.body;
    return pair;
  }
  boost::json::value v = r.JSON();
  const auto* redirect = v.is_object() ? v.as_object().if_contains("redirect_url") : nullptr;
  if (redirect == nullptr || !redirect->is_string()) {
    ADD_FAILURE() << "login needs approval (is the client trusted?): " << r.body;
    return pair;
  }
  const std::string code = QueryParam(redirect->as_string(), "code");

  std::vector<std::pair<std::string, std::string>> form{
      {"grant_type", "authorization_code"},  {"code", code},
      {"redirect_uri", redirect_uri},        {"code_verifier", verifier},
      {"client_id", client.record.ClientID}, {"client_secret", client.secret}};
  r = Request("POST", "/oauth/token", FormEncode(form), {{"Content-Type", "application/x-www-form-urlencoded"}});
  if (r.status != 200) {
    ADD_FAILURE() << "token: " << r.status << " " << r.body;
    return pair;
  }
  const boost::json::value token_answer = r.JSON();
  const auto& o = token_answer.as_object();
  pair.AccessToken = std::string(o.at("access_token").as_string());
  if (const auto* rt = o.if_contains("refresh_token")) pair.RefreshToken = std::string(rt->as_string());
  pair.TokenType = std::string(o.at("token_type").as_string());
  pair.ExpiresIn = o.at("expires_in").to_number<std::int64_t>();
  if (const auto* s = o.if_contains("scope")) pair.Scope = std::string(s->as_string());
  return pair;
}

std::pair<std::string, std::string> TestApp::Bearer(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}

std::pair<std::string, std::string> TestApp::Basic(const std::string& id, const std::string& secret) {
  return {"Authorization", "Basic " + Base64(id + ":" + secret, false)};
}

}  // namespace latchkey::testing
