#include "startup/routes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "handlers/metadata_handler.h"
#include "handlers/registration_handler.h"
#include "middleware/admin.h"
#include "middleware/auth.h"
#include "middleware/error.h"
#include "middleware/logging.h"
#include "middleware/metrics.h"
#include "middleware/params.h"
#include "middleware/ratelimit.h"
#include "middleware/session_paths.h"

namespace latchkey::startup {

using http::Context;
using http::HandlerFunc;
using http::RouteGroup;
using http::Router;

namespace {

template <typename H>
HandlerFunc Bind(const std::shared_ptr<H>& h, void (H::*method)(Context&)) {
  return [h, method](Context& c) { ((*h).*method)(c); };
}

// The session routes' answers name a user's sign-in and carry approval
// tokens: no cache keeps them, whatever proxy stands in front. First in the
// chain, so that refusals carry it too.
void noStore(Context& c) {
  c.SetHeader("Cache-Control", "no-store");
  c.Next();
}

}  // namespace

std::unique_ptr<Router> NewRouter(const Components& parts, const RouteOptions& options) {
  using handlers::AccountHandler;
  using handlers::AuthHandler;
  using handlers::ClientsHandler;
  using handlers::ConsentHandler;
  using handlers::OAuthHandler;
  using handlers::PositionsHandler;

  const auto& auth = parts.auth_handler;
  const auto& account = parts.account_handler;
  const auto& oauth = parts.oauth_handler;
  const auto& consents = parts.consent_handler;
  const auto& positions = parts.positions_handler;
  const auto& clients = parts.clients_handler;
  const auto& limiter = parts.limiter;
  auto& refusals = parts.metrics->NewCounterFamily("latchkey_ratelimit_refusals_total",
                                                   "Requests refused by a rate limit, by the limit.", {"limit"});

  auto r = std::make_unique<Router>();
  r->Use(middleware::MetricsMiddleware(parts.metrics));
  r->Use(middleware::AccessLogMiddleware());
  r->Use(middleware::RecoveryMiddleware());
  r->Use(middleware::LoggingMiddleware());
  r->Use(middleware::errorMiddleware());

  // Every scope a route requires, in the order first met: the metadata
  // document's scopes_supported.
  std::vector<std::string> scopes;
  auto requiring = [&](const char* scope) {
    if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.emplace_back(scope);
    return middleware::authMiddleware(parts.service, parts.oauth, {scope});
  };

  RouteGroup o = r->Group("/oauth").WithBodyLimit(kFormBodyLimit);
  o.GET("/authorize", {Bind(oauth, &OAuthHandler::Authorize)});
  o.GET("/client/:clientId", {Bind(oauth, &OAuthHandler::ClientPage)});
  if (parts.openid_handler) {
    o.POST("/authorize", {Bind(oauth, &OAuthHandler::Authorize)});
    o.GET("/userinfo", {Bind(parts.openid_handler, &handlers::OpenIDHandler::UserInfo)});
    o.POST("/userinfo", {Bind(parts.openid_handler, &handlers::OpenIDHandler::UserInfo)});
    o.GET("/logout", {Bind(parts.openid_handler, &handlers::OpenIDHandler::Logout)});
    o.POST("/logout", {Bind(parts.openid_handler, &handlers::OpenIDHandler::Logout)});
  }
  // The session routes by the names the logs mask their paths by.
  r->Handle("GET", middleware::kSessionTokenRoute, {noStore, Bind(oauth, &OAuthHandler::GetSession)});
  // Refused passwords, second factors and passkeys count per client
  // address (and the account, whose key the password's body or, for a
  // second factor, the service knows).
  auto signInLimit = [&](middleware::KeyFunc account_email = nullptr) {
    return middleware::SignInLimit(limiter, services::LoginRateLimit, middleware::LoginKeyFn(limiter->IPv6Prefix()),
                                   &refusals.With({"login"}), std::move(account_email));
  };
  // The routes that change a session take requests from the sign-in page's
  // origin only.
  const HandlerFunc frontendOnly = Bind(oauth, &OAuthHandler::RequireFrontendOrigin);
  r->Handle("POST", middleware::kSessionLoginRoute,
            {noStore, frontendOnly, signInLimit(), Bind(oauth, &OAuthHandler::SessionLogin)});
  r->Handle("POST", middleware::kSessionAttachRoute,
            {noStore, frontendOnly, Bind(oauth, &OAuthHandler::SessionAttach)});
  r->Handle("POST", middleware::kSessionSecondFactorRoute,
            {noStore, frontendOnly, signInLimit(), Bind(oauth, &OAuthHandler::SessionSecondFactor)});
  r->Handle("POST", middleware::kSessionSecondFactorPasskeyRoute,
            {noStore, frontendOnly, Bind(oauth, &OAuthHandler::SessionSecondFactorPasskey)});
  r->Handle("POST", middleware::kSessionEnrolTOTPRoute,
            {noStore, frontendOnly, Bind(oauth, &OAuthHandler::SessionEnrolTOTP)});
  r->Handle("POST", middleware::kSessionPasskeyOptionsRoute,
            {noStore, frontendOnly, Bind(oauth, &OAuthHandler::SessionPasskeyOptions)});
  r->Handle("POST", middleware::kSessionPasskeyRoute,
            {noStore, frontendOnly, signInLimit(), Bind(oauth, &OAuthHandler::SessionPasskeyLogin)});
  r->Handle("POST", middleware::kSessionApproveRoute,
            {noStore, frontendOnly, Bind(oauth, &OAuthHandler::SessionApprove)});
  r->Handle("POST", middleware::kSessionContinueRoute,
            {noStore, frontendOnly, Bind(oauth, &OAuthHandler::SessionContinue)});
  r->Handle("POST", middleware::kSessionSignOutRoute,
            {noStore, frontendOnly, Bind(oauth, &OAuthHandler::SessionSignOut)});
  if (parts.openid_handler) {
    r->Handle("POST", middleware::kSessionLogoutRoute,
              {noStore, frontendOnly, Bind(parts.openid_handler, &handlers::OpenIDHandler::SessionLogout)});
  }
  o.POST("/token", {Bind(oauth, &OAuthHandler::Token)});
  o.POST("/revoke", {Bind(oauth, &OAuthHandler::Revoke)});
  o.POST("/introspect", {Bind(positions, &PositionsHandler::Introspect)});
  const auto& device = parts.device_handler;
  auto deviceLimit =
      middleware::SignInLimit(limiter, services::DeviceRateLimit, middleware::IPKeyFn("device", limiter->IPv6Prefix()),
                              &refusals.With({"device"}));
  o.POST("/device_authorization", {Bind(device, &handlers::DeviceHandler::Authorize)});
  o.GET("/device/request", {deviceLimit, Bind(device, &handlers::DeviceHandler::Request)});
  o.POST("/device/decide", {frontendOnly, deviceLimit, Bind(device, &handlers::DeviceHandler::Decide)});
  const bool registration = options.dynamic_registration != "off" && !options.issuer_url.empty();
  if (registration) {
    auto clientRegistration =
        std::make_shared<handlers::RegistrationHandler>(parts.service, options.dynamic_registration == "token");
    using handlers::RegistrationHandler;
    o.POST("/register", {middleware::RateLimit(limiter, services::ClientRegistrationRateLimit,
                                               middleware::IPKeyFn("client_registration", limiter->IPv6Prefix()),
                                               &refusals.With({"client_registration"})),
                         Bind(clientRegistration, &RegistrationHandler::Register)});
    o.GET("/register/:clientId",
          {middleware::StorablePathParams, Bind(clientRegistration, &RegistrationHandler::Read)});
    o.PUT("/register/:clientId",
          {middleware::StorablePathParams, Bind(clientRegistration, &RegistrationHandler::Update)});
    o.DELETE("/register/:clientId",
             {middleware::StorablePathParams, Bind(clientRegistration, &RegistrationHandler::Delete)});
  }

  RouteGroup api = r->Group("/api/v1").WithBodyLimit(kFormBodyLimit);
  RouteGroup a = api.Group("/auth");
  a.POST("/register",
         {middleware::RateLimit(limiter, services::RegisterRateLimit,
                                middleware::IPKeyFn("register", limiter->IPv6Prefix()), &refusals.With({"register"})),
          Bind(auth, &AuthHandler::Register)});
  a.POST("/refresh", {Bind(auth, &AuthHandler::Refresh)});

  RouteGroup me = api.Group("/me");
  me.GET("", {requiring("profile:read"), Bind(auth, &AuthHandler::Profile)});
  // A wrong current password counts toward the sign-in limit of the
  // caller's address and account.
  auto passwordLimit = [&] { return signInLimit(middleware::CallerEmail); };
  me.PATCH("", {requiring("profile:edit"), passwordLimit(), Bind(auth, &AuthHandler::UpdateProfile)});
  me.DELETE("", {requiring("profile:delete"), Bind(auth, &AuthHandler::DeleteProfile)});
  me.GET("/consents", {requiring("profile:consent:read"), Bind(consents, &ConsentHandler::GetUserConsents)});
  me.DELETE("/consent/:clientId",
            {requiring("profile:consent:delete"), Bind(consents, &ConsentHandler::RevokeAppAccess)});
  me.GET("/positions", {requiring("profile:read"), Bind(positions, &PositionsHandler::GetMyPositions)});
  // Second factors: read with profile:read, changed with profile:edit, and
  // only through first-party applications.
  {
    using handlers::SecondFactorHandler;
    const auto& factors = parts.second_factor_handler;
    auto reading = [&](void (SecondFactorHandler::*method)(Context&)) -> std::vector<HandlerFunc> {
      return {requiring("profile:read"), middleware::FirstPartyOnly, Bind(factors, method)};
    };
    auto editing = [&](void (SecondFactorHandler::*method)(Context&)) -> std::vector<HandlerFunc> {
      return {requiring("profile:edit"), middleware::FirstPartyOnly, Bind(factors, method)};
    };
    me.GET("/second-factor", reading(&SecondFactorHandler::Summary));
    me.POST("/second-factor/totp", editing(&SecondFactorHandler::StartTOTP));
    me.POST("/second-factor/totp/confirm", editing(&SecondFactorHandler::ConfirmTOTP));
    me.DELETE("/second-factor/totp", editing(&SecondFactorHandler::RemoveTOTP));
    me.POST("/second-factor/recovery-codes", editing(&SecondFactorHandler::RegenerateRecoveryCodes));
    me.GET("/passkeys", reading(&SecondFactorHandler::ListPasskeys));
    me.POST("/passkeys/options", editing(&SecondFactorHandler::PasskeyOptions));
    me.POST("/passkeys", editing(&SecondFactorHandler::RegisterPasskey));
    me.DELETE("/passkeys/:id", editing(&SecondFactorHandler::RemovePasskey));
  }
  me.PUT("/password", {requiring("profile:edit"), passwordLimit(), Bind(account, &AccountHandler::ChangePassword)});
  me.POST("/email", {requiring("profile:edit"), passwordLimit(), Bind(account, &AccountHandler::ChangeEmail)});
  me.POST("/verify-email",
          {requiring("profile:edit"),
           middleware::RateLimit(limiter, services::VerifyResendRateLimit, middleware::CallerKeyFn("verify_resend"),
                                 &refusals.With({"verify_resend"})),
           Bind(account, &AccountHandler::ResendVerification)});
  me.GET("/sessions", {requiring("profile:read"), Bind(account, &AccountHandler::ListSessions)});
  me.DELETE("/sessions", {requiring("profile:edit"), Bind(account, &AccountHandler::EndOtherSessions)});
  me.DELETE("/sessions/:id", {requiring("profile:edit"), Bind(account, &AccountHandler::EndSession)});

  // The links of the account mails; their tokens are credentials.
  RouteGroup acct = api.Group("/account");
  acct.POST("/password-reset", {noStore,
                                middleware::RateLimitAll(limiter, services::PasswordResetRateLimit,
                                                         {middleware::IPKeyFn("password_reset", limiter->IPv6Prefix()),
                                                          middleware::BodyAccountKeyFn("password_reset_account")},
                                                         &refusals.With({"password_reset"})),
                                Bind(account, &AccountHandler::RequestPasswordReset)});
  acct.POST("/password-reset/confirm", {noStore, Bind(account, &AccountHandler::ConfirmPasswordReset)});
  acct.POST("/verify-email", {noStore, Bind(account, &AccountHandler::VerifyEmail)});

  RouteGroup admin = api.Group("/admin", {middleware::authMiddleware(parts.service, parts.oauth, {}),
                                          middleware::AdminOnly, middleware::StorablePathParams})
                         .WithBodyLimit(kAdminBodyLimit);
  admin.GET("/permissions", {Bind(positions, &PositionsHandler::ListPermissions)});
  admin.POST("/permissions", {Bind(positions, &PositionsHandler::CreatePermission)});
  admin.PUT("/permissions/:code", {Bind(positions, &PositionsHandler::UpdatePermission)});
  admin.DELETE("/permissions/:code", {Bind(positions, &PositionsHandler::DeletePermission)});
  admin.GET("/positions", {Bind(positions, &PositionsHandler::ListPositions)});
  admin.POST("/positions", {Bind(positions, &PositionsHandler::UpsertPosition)});
  admin.PUT("/positions/:code", {Bind(positions, &PositionsHandler::UpdatePosition)});
  admin.DELETE("/positions/:code", {Bind(positions, &PositionsHandler::DeletePosition)});
  admin.POST("/positions/:code/permissions", {Bind(positions, &PositionsHandler::AddPermissionToPosition)});
  admin.DELETE("/positions/:code/permissions/:permissionCode",
               {Bind(positions, &PositionsHandler::RemovePermissionFromPosition)});
  admin.POST("/users/:userId/positions", {Bind(positions, &PositionsHandler::AssignPosition)});
  admin.DELETE("/users/:userId/positions/:code", {Bind(positions, &PositionsHandler::RevokePosition)});
  admin.GET("/clients", {Bind(clients, &ClientsHandler::ListClients)});
  admin.POST("/clients", {Bind(clients, &ClientsHandler::CreateClient)});
  admin.GET("/clients/:clientId", {Bind(clients, &ClientsHandler::GetClient)});
  admin.PUT("/clients/:clientId", {Bind(clients, &ClientsHandler::UpdateClient)});
  admin.DELETE("/clients/:clientId", {Bind(clients, &ClientsHandler::DeleteClient)});
  admin.POST("/clients/:clientId/secret", {Bind(clients, &ClientsHandler::RotateClientSecret)});

  if (!options.issuer_url.empty()) {
    const bool openID = parts.openid_handler != nullptr;
    auto metadata = handlers::NewMetadataHandler(options.issuer_url, scopes, openID, registration);
    r->Handle("GET", "/.well-known/oauth-authorization-server", {Bind(metadata, &handlers::MetadataHandler::Get)});
    if (openID) {
      r->Handle("GET", "/.well-known/openid-configuration", {Bind(metadata, &handlers::MetadataHandler::Get)});
    }
  }
  if (!options.issuer_url.empty() && parts.jwks_handler) {
    r->Handle("GET", "/.well-known/jwks.json", {Bind(parts.jwks_handler, &handlers::JWKSHandler::Get)});
  }
  return r;
}

std::unique_ptr<Router> NewOpsRouter(const Components& parts) {
  const auto& ops = parts.ops_handler;
  auto r = std::make_unique<Router>();
  r->Handle("GET", "/livez", {Bind(ops, &handlers::OpsHandler::Livez)});
  r->Handle("GET", "/readyz", {Bind(ops, &handlers::OpsHandler::Readyz)});
  r->Handle("GET", "/metrics", {Bind(ops, &handlers::OpsHandler::Metrics)});
  return r;
}

http::ServerOptions ServerOptionsFor(const config::ServerConf& conf) {
  http::ServerOptions options;
  options.addr = conf.Addr;
  options.workers = conf.Workers;
  options.io_threads = conf.IOThreads;
  options.queue_limit = conf.QueueLimit;
  options.body_limit = kFormBodyLimit;
  options.request_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(conf.RequestTimeout);
  options.first_byte_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(conf.FirstByteTimeout);
  options.trusted_proxies = conf.TrustedProxies;
  return options;
}

}  // namespace latchkey::startup
