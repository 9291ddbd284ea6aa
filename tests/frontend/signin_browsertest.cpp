// The sign-in pages and the demo application in a real browser: the real
// binary on stores of the test's own, Debian's nginx with the front-end's
// configuration, and Chromium driven by frontend/tests/flows.mjs through one
// scenario per test. What the browser cannot see (consents, codes, tokens,
// rate-limit counters) is checked in the stores afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "jose/jws.h"
#include "middleware/ratelimit.h"
#include "repositories/position_repository.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/mail_server.h"
#include "support/sockets.h"
#include "support/stores.h"
#include "util/base64url.h"
#include "util/uuid.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds that only keep a broken set-up from hanging the suite.
constexpr auto kScenarioBound = 240s;

const std::string kEmail = "ada@example.test";
const std::string kPassword = "correct horse battery";
const std::string kDemoClient = "latchkey-demo";
const std::string kDemoName = "Latchkey demo";
const std::string kTrustedClient = "first-party";
const std::string kTrustedName = "First-party app";
const std::string kSecondClient = "latchkey-demo-2";
const std::string kSecondName = "Latchkey second demo";

// Waits until port answers an HTTP request with status want.
bool answers(int port, const std::string& target, int want, Child& process) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyBound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = SendRequest(static_cast<unsigned short>(port), "GET", target);
    if (r && r->status == want) return true;
    if (!process.Running()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

Env inherited() {
  Env env;
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

class SigninBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("latchkey_browser_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    service_port_ = FreeLoopbackPort();
    front_port_ = FreeLoopbackPort();
    entrance_port_ = FreeLoopbackPort();
    ASSERT_FALSE(HasFailure()) << "no ports for the test's servers";
    base_ = std::string(localhost_ ? "http://localhost:" : "http://127.0.0.1:") + std::to_string(front_port_);
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_NO_FATAL_FAILURE(startNginx());
    ASSERT_NO_FATAL_FAILURE(seed());
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& [name, child] : {std::pair{"service", service_.get()}, {"nginx", nginx_.get()}}) {
        if (child != nullptr) std::cerr << "---- " << name << " log (tail)\n" << tail(child->Log()) << "\n";
      }
      std::cerr << "---- nginx error log\n" << tail(ReadFile(dir_ / "nginx" / "error.log")) << "\n";
    }
    nginx_.reset();
    service_.reset();
    fs::remove_all(dir_);
  }

  static std::string tail(const std::string& text) {
    constexpr size_t kKeep = 6000;
    return text.size() <= kKeep ? text : text.substr(text.size() - kKeep);
  }

  // The service's settings, which the operator command reads too.
  Env serviceEnv() {
    Env env = inherited();
    env["SERVER_ADDR"] = "127.0.0.1:" + std::to_string(service_port_);
    env["OPS_ADDR"] = "off";
    env["FRONTEND_URL"] = base_;
    env["TRUSTED_PROXIES"] = "127.0.0.1";
    env["POSTGRES_URL"] = db_.URL();
    env["POSTGRES_MIGRATION_FILE_PATH"] = SchemaPath();
    env["REDIS_URL"] = redis_.URL();
    env["CLIENT_ID"] = "seeded-client";
    env["CLIENT_SECRET"] = "seeded secret";
    env["JWT_SECRET"] = "unused";
    if (openid_) {
      // The front-end's origin is the issuer, as scripts/run sets it up.
      env["ISSUER_URL"] = base_;
      env["KEY_ENCRYPTION_KEY"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    }
    if (mail_) {
      env["SMTP_URL"] = mail_->URL();
      env["SMTP_CA_FILE"] = mail_->CAFile();
      env["MAIL_FROM"] = "Latchkey <noreply@latchkey.test>";
      env["KEY_ENCRYPTION_KEY"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    }
    if (!second_factor_policy_.empty()) env["REQUIRE_SECOND_FACTOR"] = second_factor_policy_;
    return env;
  }

  void startService() {
    service_ =
        std::make_unique<Child>(std::vector<std::string>{LATCHKEY_BINARY}, serviceEnv(), dir_, dir_ / "service.log");
    ASSERT_TRUE(answers(service_port_, "/oauth/session/none", 400, *service_)) << "the service did not start";
  }

  void startNginx() {
    const fs::path state = dir_ / "nginx";
    const std::string lib = LATCHKEY_SOURCE_DIR "/scripts/lib/frontend.sh";
    Env env = inherited();
    Child render({"bash", "-c", ". \"$0\" && render_nginx \"$1\" \"$2\" \"$3\"", lib, state.string(),
                  std::to_string(front_port_), "127.0.0.1:" + std::to_string(service_port_)},
                 env, dir_, dir_ / "render.log");
    ASSERT_EQ(render.Wait(kReadyBound), 0) << render.Log();
    // A second way in: its requests reach the front-end from 127.0.0.2, as
    // those of another browser would.
    std::ofstream(state / "servers" / "entrance.conf")
        << "server {\n  listen 127.0.0.1:" << entrance_port_ << ";\n  location / {\n"
        << "    proxy_pass http://127.0.0.1:" << front_port_ << ";\n    proxy_bind 127.0.0.2;\n"
        << "    proxy_set_header Host $host;\n"
        // Another browser's way to the same site: what it sends names the
        // site's origin, as any page of the site does.
        << "    proxy_set_header Origin " << base_ << ";\n  }\n}\n";
    nginx_ = std::make_unique<Child>(
        std::vector<std::string>{"nginx", "-p", state.string(), "-c", (state / "nginx.conf").string(), "-e",
                                 (state / "error.log").string()},
        env, dir_, dir_ / "nginx.log");
    ASSERT_TRUE(answers(front_port_, "/demo/", 200, *nginx_)) << "nginx did not start";
    ASSERT_TRUE(answers(entrance_port_, "/demo/", 200, *nginx_)) << "the second entrance did not start";
  }

  // Runs latchkey admin with args and the given standard input; fails the
  // test unless it succeeds.
  void admin(std::vector<std::string> args, const std::string& input = "") {
    const fs::path in = dir_ / "admin-input";
    std::ofstream(in) << input;
    args.insert(args.begin(), {LATCHKEY_BINARY, "admin"});
    Child command(args, serviceEnv(), dir_, dir_ / "admin.log", in);
    ASSERT_EQ(command.Wait(kReadyBound), 0) << command.Log();
    fs::remove(in);
  }

  // With the operator command, as scripts/run does: the demo client (public,
  // untrusted), a trusted public client with the same redirect address, and
  // a user, who also holds one position. An OpenID provider's clients may
  // ask for the OpenID scopes and be sent back after signing out; the
  // second demo's client is trusted.
  void seed() {
    const std::string scopes = openid_ ? "openid,profile,email,profile:read,profile:edit,profile:consent:read"
                                       : "profile:read,profile:consent:read";
    for (const auto& [id, name, is_trusted, folder] : {std::tuple{kDemoClient, kDemoName, false, "/demo/"},
                                                       {kTrustedClient, kTrustedName, true, "/demo/"},
                                                       {kSecondClient, kSecondName, true, "/demo2/"}}) {
      std::vector<std::string> args{"create-client",
                                    "--client-id",
                                    id,
                                    "--name",
                                    name,
                                    "--public",
                                    "--redirect-uris",
                                    base_ + folder,
                                    "--post-logout-redirect-uris",
                                    base_ + folder,
                                    "--grant-types",
                                    "authorization_code,refresh_token",
                                    "--scopes",
                                    scopes};
      if (is_trusted) args.push_back("--trusted");
      ASSERT_NO_FATAL_FAILURE(admin(args));
    }
    // The account page: the front-end's own first-party client.
    ASSERT_NO_FATAL_FAILURE(
        admin({"create-client", "--client-id", "latchkey-account", "--name", "Your account", "--public", "--trusted",
               "--redirect-uris", base_ + "/account", "--grant-types", "authorization_code", "--scopes",
               "profile:read,profile:edit,profile:consent:read,profile:consent:delete"}));
    ASSERT_NO_FATAL_FAILURE(admin(
        {"create-user", "--email", kEmail, "--first-name", "Ada", "--second-name", "Lovelace"}, kPassword + "\n"));
    user_id_ = scalar("SELECT id FROM users WHERE email = '" + kEmail + "'");

    auto pool = db_.Pool();
    const std::optional<UUID> user_id = ParseUUID(user_id_);
    ASSERT_TRUE(user_id) << user_id_;
    repositories::PositionRepository positions(pool);
    ASSERT_FALSE(positions.UpsertPositionForLocale("night-watch", "en", "Night watch", "Keeps the lights on"));
    auto position = positions.GetPositionByCode("night-watch");
    ASSERT_TRUE(position) << ErrorText(position.error());
    ASSERT_FALSE(positions.AssignPosition(*user_id, position->ID, std::nullopt, std::nullopt, std::nullopt));
  }

  // Runs one scenario of flows.mjs; fails the test with its output unless
  // every check of the scenario held.
  void runScenario(const std::string& name, const Env& extra = {}) {
    Env env = inherited();
    for (const auto& [k, v] : extra) env[k] = v;
    env["LK_BASE"] = base_;
    env["LK_ENTRANCE"] = "http://127.0.0.1:" + std::to_string(entrance_port_);
    env["LK_EMAIL"] = kEmail;
    env["LK_PASSWORD"] = kPassword;
    env["LK_NAME"] = "Ada Lovelace";
    env["LK_DEMO_CLIENT"] = kDemoClient;
    env["LK_DEMO_NAME"] = kDemoName;
    env["LK_TRUSTED_CLIENT"] = kTrustedClient;
    env["LK_TRUSTED_NAME"] = kTrustedName;
    env["LK_SECOND_CLIENT"] = kSecondClient;
    env["LK_SECOND_NAME"] = kSecondName;
    env["LK_USER_ID"] = user_id_;
    env["LK_REDIS_URL"] = redis_.URL();
    env["LK_SERVICE_PID"] = std::to_string(service_->Pid());
    if (mail_) env["LK_MAIL_SPOOL"] = mail_->SpoolDir();
    for (const char* passed : {"LK_CHROMIUM", "LK_SCREENSHOTS"}) {
      if (const char* v = std::getenv(passed)) env[passed] = v;
    }
    Child flow({"node", LATCHKEY_SOURCE_DIR "/frontend/tests/flows.mjs", name}, env, dir_, dir_ / "flow.log");
    const int status = flow.Wait(kScenarioBound);
    EXPECT_EQ(status, 0) << "scenario " << name << ":\n" << flow.Log();
  }

  std::string scalar(const std::string& sql) { return db_.Scalar(sql); }

  std::string clientCondition(const std::string& client) {
    return "client_id = (SELECT id FROM oauth_clients WHERE client_id = '" + client + "') AND user_id = '" + user_id_ +
           "'";
  }

  std::string consentScopes(const std::string& client) {
    return scalar("SELECT scopes::text FROM user_consents WHERE revoked_at IS NULL AND " + clientCondition(client));
  }

  std::string count(const std::string& table, const std::string& client) {
    return scalar("SELECT count(*) FROM " + table + " WHERE " + clientCondition(client));
  }

  bool redisHas(const std::string& key) {
    auto r = redis_.Client()->Do({"EXISTS", key});
    EXPECT_TRUE(r) << ErrorText(r.error());
    return r && r->integer == 1;
  }

  TestDatabase db_;
  TestRedis redis_;
  fs::path dir_;
  int service_port_ = 0, front_port_ = 0, entrance_port_ = 0;
  std::string base_;
  std::string user_id_;
  std::unique_ptr<Child> service_, nginx_;
  bool openid_ = false;                   // the service is an OpenID provider with the front-end's origin as issuer
  std::unique_ptr<TestMailServer> mail_;  // with it the service sends mail
  // The front-end is addressed as localhost, a host name that can be a
  // passkey's relying party (an IP address cannot).
  bool localhost_ = false;
  std::string second_factor_policy_;  // REQUIRE_SECOND_FACTOR, when set
};

class MailBrowserTest : public SigninBrowserTest {
 protected:
  MailBrowserTest() { mail_ = std::make_unique<TestMailServer>(); }
};

class OpenIDBrowserTest : public SigninBrowserTest {
 protected:
  OpenIDBrowserTest() { openid_ = true; }
};

class SecondFactorBrowserTest : public SigninBrowserTest {
 protected:
  SecondFactorBrowserTest() {
    openid_ = true;
    localhost_ = true;
  }
};

// Without a browser: the headers of the pages, and the browser's address in
// place of any X-Forwarded-For it sends.
TEST_F(SigninBrowserTest, PagesCarrySecurityHeadersAndTheProxyNamesTheBrowser) {
  struct Page {
    std::string target;
    int status;
  };
  for (const auto& [target, status] :
       {Page{"/oauth?session=x", 200}, Page{"/demo/", 200}, Page{"/assets/signin.js", 200}, Page{"/favicon.ico", 200},
        Page{"/account", 200}, Page{"/reset?token=x", 200}, Page{"/verify?token=x", 200}, Page{"/no/such/page", 404}}) {
    auto r = SendRequest(static_cast<unsigned short>(front_port_), "GET", target);
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->status, status) << target;
    EXPECT_EQ(r->Header("X-Frame-Options").value_or(""), "DENY") << target;
    EXPECT_EQ(r->Header("Content-Security-Policy").value_or(""),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
              "form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
        << target;
    EXPECT_EQ(r->Header("X-Content-Type-Options").value_or(""), "nosniff") << target;
    EXPECT_EQ(r->Header("Referrer-Policy").value_or(""), "no-referrer") << target;
  }
  // The pages whose addresses carry tokens or that show an account are kept
  // by no cache.
  for (const char* target : {"/account", "/reset?token=x", "/verify?token=x"}) {
    auto r = SendRequest(static_cast<unsigned short>(front_port_), "GET", target);
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->Header("Cache-Control").value_or(""), "no-store") << target;
  }
  auto page = SendRequest(static_cast<unsigned short>(front_port_), "GET", "/oauth?session=x");
  ASSERT_TRUE(page) << ErrorText(page.error());
  EXPECT_EQ(page->Header("Cache-Control").value_or(""), "no-store");
  EXPECT_NE(page->body.find("/assets/signin.js"), std::string::npos);
  auto icon = SendRequest(static_cast<unsigned short>(front_port_), "GET", "/favicon.ico");
  ASSERT_TRUE(icon) << ErrorText(icon.error());
  EXPECT_EQ(icon->Header("Content-Type").value_or(""), "image/x-icon");
  EXPECT_TRUE(icon->body.starts_with(std::string("\0\0\1\0", 4)));
  auto missing = SendRequest(static_cast<unsigned short>(front_port_), "GET", "/no/such/page");
  ASSERT_TRUE(missing) << ErrorText(missing.error());
  EXPECT_NE(missing->body.find("<h1>Page not found</h1>"), std::string::npos) << missing->body;
  EXPECT_NE(missing->body.find("/assets/style.css"), std::string::npos);

  // A wrong password on a live session: a failure the sign-in limit counts.
  auto authorize = SendRequest(static_cast<unsigned short>(front_port_), "GET",
                               "/oauth/authorize?client_id=" + kTrustedClient + "&redirect_uri=" + base_ +
                                   "/demo/&code_challenge=" + std::string(43, 'c') + "&code_challenge_method=S256");
  ASSERT_TRUE(authorize) << ErrorText(authorize.error());
  const std::string location = authorize->Header("Location").value_or("");
  const std::string session = location.substr(location.find("session=") + 8);
  auto login = SendRequest(static_cast<unsigned short>(front_port_), "POST", "/oauth/session/login",
                           R"({"session":")" + session + R"(","email":"a@b.test","password":"not the password"})",
                           {{"Content-Type", "application/json"}, {"X-Forwarded-For", "203.0.113.9"}});
  ASSERT_TRUE(login) << ErrorText(login.error());
  EXPECT_EQ(login->status, 403) << location;
  EXPECT_EQ(login->Header("X-RateLimit-Remaining").value_or(""), "9");
  EXPECT_TRUE(redisHas("rl_count:login:127.0.0.1"));
  EXPECT_FALSE(redisHas("rl_count:login:203.0.113.9"));
}

TEST_F(SigninBrowserTest, TrustedClientSignsInWithoutConsentPage) {
  runScenario("trusted");
  // The automatic approval still records the consent; sign-out gave the
  // refresh token back.
  EXPECT_EQ(consentScopes(kTrustedClient), "[\"profile:read\",\"profile:consent:read\"]");
  EXPECT_EQ(count("authorization_codes", kTrustedClient), "1");
  EXPECT_EQ(count("refresh_tokens", kTrustedClient), "0");
}

TEST_F(SigninBrowserTest, UntrustedClientAllowedOnTheConsentPage) {
  runScenario("consent-allow");
  EXPECT_EQ(consentScopes(kDemoClient), "[\"profile:read\",\"profile:consent:read\"]");
  EXPECT_EQ(count("refresh_tokens", kDemoClient), "0");
}

TEST_F(SigninBrowserTest, UntrustedClientDeniedOnTheConsentPage) {
  runScenario("consent-deny");
  EXPECT_EQ(consentScopes(kDemoClient), "<none>");
  EXPECT_EQ(count("authorization_codes", kDemoClient), "0");
}

TEST_F(SigninBrowserTest, StandingConsentSkipsTheConsentPage) {
  runScenario("standing-consent");
  EXPECT_EQ(count("authorization_codes", kDemoClient), "2");
}

TEST_F(SigninBrowserTest, WrongPasswordIsSaidAndCanBeCorrected) { runScenario("wrong-password"); }

TEST_F(SigninBrowserTest, ExpiredOrMissingSessionIsSaid) {
  runScenario("expired");
  EXPECT_EQ(count("authorization_codes", kDemoClient), "0");
}

TEST_F(SigninBrowserTest, UnreachableServiceIsSaid) { runScenario("unreachable"); }

TEST_F(SigninBrowserTest, BackAfterAFinishedSignInOffersTheWayBack) {
  runScenario("back-after-sign-in");
  EXPECT_EQ(count("authorization_codes", kTrustedClient), "1");
}

TEST_F(SigninBrowserTest, SignInLimitIsSaidWithTheWait) {
  runScenario("limit");
  EXPECT_TRUE(redisHas("rl_block:login:127.0.0.1"));
  EXPECT_TRUE(redisHas("rl_block:" + middleware::AccountKey(kEmail)));
  EXPECT_EQ(count("authorization_codes", kTrustedClient), "0");
}

TEST_F(SigninBrowserTest, SignInLimitCountsEachBrowserAddressBehindTheProxy) {
  runScenario("two-addresses");
  EXPECT_TRUE(redisHas("rl_block:login:127.0.0.2"));
  EXPECT_TRUE(redisHas("rl_block:" + middleware::AccountKey("someone-else." + kEmail)));
  EXPECT_FALSE(redisHas("rl_block:" + middleware::AccountKey(kEmail)));
  // The successful sign-in from 127.0.0.1 counted nothing.
  EXPECT_FALSE(redisHas("rl_count:login:127.0.0.1"));
  EXPECT_EQ(this->count("authorization_codes", kTrustedClient), "1");
}

// The device grant end to end: openid-client plays a device that polls the
// token endpoint while Chromium plays the user on the device page.
TEST_F(OpenIDBrowserTest, DeviceIsAllowedOnTheDevicePageWhileItPolls) {
  ASSERT_NO_FATAL_FAILURE(
      admin({"create-client", "--client-id", "tv", "--name", "Living-room TV", "--public", "--grant-types",
             "urn:ietf:params:oauth:grant-type:device_code", "--scopes", "profile:read"}));
  Env env = inherited();
  Child device({"node", LATCHKEY_SOURCE_DIR "/tests/discovery/device_client.mjs", base_, base_, "tv", "profile:read"},
               env, dir_, dir_ / "device.log");
  std::string userCode;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (userCode.empty() && std::chrono::steady_clock::now() < deadline && device.Running()) {
    const std::string log = device.Log();
    if (auto at = log.find("user_code="); at != std::string::npos && log.find('\n', at) != std::string::npos) {
      userCode = log.substr(at + 10, log.find('\n', at) - at - 10);
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_FALSE(userCode.empty()) << device.Log();
  runScenario("device", {{"LK_USER_CODE", userCode}, {"LK_DEVICE_NAME", "Living-room TV"}});
  ASSERT_EQ(device.Wait(60s), 0) << device.Log();
  const std::string log = device.Log();
  const std::string result = log.substr(log.find('\n') + 1);
  EXPECT_EQ(result, R"({"token_type":"bearer","scope":"profile:read","refresh_token":true,"verification_uri":")" +
                        base_ +
                        R"(/device","complete_has_code":true})"
                        "\n");
  EXPECT_EQ(count("refresh_tokens", "tv"), "1");
}

// The demo as an OpenID relying party: it asks for openid with a nonce,
// checks the ID token in the browser (signature against the key set, iss,
// aud, nonce, exp) and shows its claims.
TEST_F(OpenIDBrowserTest, TheDemoChecksTheIDTokenAndShowsItsClaims) {
  runScenario("openid-demo");
  EXPECT_EQ(consentScopes(kTrustedClient), R"(["openid","profile","email","profile:read","profile:consent:read"])");
}

class RequiredSecondFactorBrowserTest : public SecondFactorBrowserTest {
 protected:
  RequiredSecondFactorBrowserTest() { second_factor_policy_ = "all"; }
};

// Under REQUIRE_SECOND_FACTOR=all an account without a factor enrols an
// authenticator app right after its password, keeps its recovery codes, and
// later signs in with one of them.
TEST_F(RequiredSecondFactorBrowserTest, AnAccountEnrolsAtSignInAndLaterUsesARecoveryCode) {
  runScenario("enrol-at-sign-in");
  EXPECT_EQ(scalar("SELECT count(*) FROM recovery_codes WHERE used_at IS NOT NULL"), "1");
}

// Passkeys in Chromium's virtual authenticators: two registered, one signs
// in alone (the relying party sees amr hwk and user), a clone with a lower
// counter is refused and logged.
TEST_F(SecondFactorBrowserTest, PasskeysRegisterAndSignInAloneAndAClonedOneIsRefused) {
  runScenario("passkeys");
  EXPECT_EQ(scalar("SELECT count(*) FROM passkeys WHERE user_id = '" + user_id_ + "'"), "2");
  EXPECT_EQ(scalar("SELECT sign_count FROM passkeys WHERE name = 'Laptop'"), "6");
  EXPECT_NE(service_->Log().find("\"event\":\"passkey_counter_regressed\""), std::string::npos);
}

// An authenticator app's code as the second step of a sign-in.
TEST_F(SecondFactorBrowserTest, AuthenticatorAppCodeAfterThePassword) {
  runScenario("authenticator-app");
  EXPECT_EQ(scalar("SELECT count(*) FROM totp_factors WHERE confirmed_at IS NOT NULL"), "1");
}

TEST_F(SigninBrowserTest, OneSignInServesTheNextApplications) {
  runScenario("single-sign-on");
  EXPECT_EQ(scalar("SELECT count(*) FROM signin_sessions"), "1");
  for (const std::string& client : {kTrustedClient, kDemoClient, kSecondClient}) {
    EXPECT_EQ(count("authorization_codes", client), "1") << client;
  }
}

TEST_F(SigninBrowserTest, NotYouEndsTheBrowsersSignIn) {
  runScenario("not-you");
  EXPECT_EQ(scalar("SELECT count(*) FROM signin_sessions"), "0");
  EXPECT_EQ(count("authorization_codes", kDemoClient), "0");
}

TEST_F(OpenIDBrowserTest, PromptLoginAsksForThePasswordAgain) {
  runScenario("prompt-login");
  // The second sign-in replaced the browser's session.
  EXPECT_EQ(scalar("SELECT count(*) FROM signin_sessions"), "1");
}

TEST_F(SigninBrowserTest, AnUnregisteredAddressEndsOnTheErrorPage) { runScenario("error-page"); }

// Signing out of the second demo through the end-session endpoint ends the
// browser's sign-in for both, and the first demo's client, which asked to be
// told, gets a logout token by back-channel that verifies against the key
// set.
TEST_F(OpenIDBrowserTest, SigningOutOfOneDemoSignsOutOfBothAndTellsTheOther) {
  LoopbackListener receiver;
  const std::string uri = "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/backchannel";
  db_.Exec("UPDATE oauth_clients SET backchannel_logout_uri = '" + uri + "' WHERE client_id = '" + kTrustedClient +
           "'");
  std::string request;
  std::thread listening([&] { request = receiver.AnswerNextRequest("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  runScenario("single-sign-out");
  listening.join();
  EXPECT_EQ(scalar("SELECT count(*) FROM signin_sessions WHERE user_id = '" + user_id_ + "'"), "0");
  EXPECT_EQ(count("refresh_tokens", kTrustedClient), "0") << "the first demo's family ended";

  ASSERT_TRUE(request.starts_with("POST /backchannel HTTP/1.1\r\n")) << request;
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  ASSERT_TRUE(body.starts_with("logout_token=")) << body;
  const std::string token = body.substr(std::string("logout_token=").size());
  auto keys = SendRequest(static_cast<unsigned short>(front_port_), "GET", "/.well-known/jwks.json");
  ASSERT_TRUE(keys) << ErrorText(keys.error());
  const std::string header = *Base64URLDecode(token.substr(0, token.find('.')));
  const boost::json::value kid = boost::json::parse(header).at("kid");
  std::optional<jose::VerifiedJWS> verified;
  const boost::json::value set = boost::json::parse(keys->body);
  for (const auto& k : set.at("keys").as_array()) {
    if (k.at("kid") == kid) {
      auto v = jose::VerifyCompact(*jose::Key::FromJWK(k.as_object()), token);
      if (v) verified = *v;
    }
  }
  ASSERT_TRUE(verified.has_value()) << "the logout token verifies against the key set";
  const boost::json::value claims = boost::json::parse(verified->payload);
  EXPECT_EQ(claims.at("iss").as_string(), base_);
  EXPECT_EQ(claims.at("aud").as_string(), kTrustedClient);
  EXPECT_EQ(claims.at("sub").as_string(), user_id_);
  EXPECT_TRUE(claims.as_object().contains("sid"));
}

TEST_F(OpenIDBrowserTest, AnEndSessionRequestWithoutAHintAsksFirst) {
  runScenario("sign-out-confirmation");
  EXPECT_EQ(scalar("SELECT count(*) FROM signin_sessions WHERE user_id = '" + user_id_ + "'"), "0");
}

}  // namespace
}  // namespace latchkey::testing

namespace latchkey::testing {
namespace {

// Forgot password on the sign-in page, the link read from the mail the
// mail server received, a new password, and signed in with it.
TEST_F(MailBrowserTest, ForgottenPasswordIsResetFromTheMailedLink) {
  runScenario("forgot-password");
  EXPECT_EQ(scalar("SELECT count(*) FROM account_tokens"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox WHERE status = 'sent' AND payload = ''"), "2");
}

}  // namespace
}  // namespace latchkey::testing

namespace latchkey::testing {
namespace {

// The account page: an application allowed before is removed there and its
// token is refused from then on; a sign-in session elsewhere is signed out.
TEST_F(SigninBrowserTest, AccountPageRemovesAnApplicationAndSignsOutAnotherSession) {
  db_.Exec(
      "INSERT INTO signin_sessions (token_hash, user_id, created_at, last_seen_at, expires_at, auth_time, amr, "
      "address, user_agent) SELECT 'elsewhere', id, now(), now(), now() + interval '1 day', now(), '[\"pwd\"]', "
      "'192.0.2.44', 'Other browser' FROM users WHERE email = '" +
      kEmail + "'");
  runScenario("account");
  EXPECT_EQ(scalar("SELECT count(*) FROM signin_sessions WHERE token_hash = 'elsewhere'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM user_consents u JOIN oauth_clients c ON c.id = u.client_id "
                   "WHERE u.revoked_at IS NULL AND c.client_id = '" +
                   kDemoClient + "'"),
            "0");
}

}  // namespace
}  // namespace latchkey::testing
