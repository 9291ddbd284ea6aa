// The operator command `latchkey admin ...`, run as the real binary against
// real stores with an environment and a working directory of its own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "services/helpers.h"
#include "support/audit_lines.h"
#include "support/run_binary.h"
#include "support/scratch_dir.h"
#include "support/sockets.h"
#include "support/stores.h"

namespace latchkey::testing {
namespace {

// The lines of a text, each without its line end.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The value of a "key=value" line of the command's output.
std::string field(const ProcessResult& r, const std::string& key) {
  for (const auto& line : lines(r.out)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

// The audit records written to standard error, as JSON objects.
std::vector<boost::json::object> auditRecords(const ProcessResult& r) {
  std::vector<boost::json::object> out;
  for (const auto& line : AuditLines(r.err)) out.push_back(boost::json::parse(line).as_object());
  return out;
}

class AdminCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = InheritedEnv();
    env_["FRONTEND_URL"] = "http://front.test";
    env_["POSTGRES_URL"] = database_.URL();
    env_["POSTGRES_MIGRATION_FILE_PATH"] = SchemaPath();
    env_["REDIS_URL"] = redis_.URL();
    env_["CLIENT_ID"] = "seeded";
    env_["CLIENT_SECRET"] = "seeded secret";
    env_["JWT_SECRET"] = "unused";
  }

  ProcessResult admin(const std::vector<std::string>& words, const std::string& input = "") {
    std::vector<std::string> args{"admin"};
    args.insert(args.end(), words.begin(), words.end());
    return RunBinary(args, env_, dir_, input);
  }

  std::string scalar(const std::string& sql) { return database_.Scalar(sql); }

  // The failure contract: the status, nothing on standard output and one
  // line on standard error that begins with the command's name.
  static void expectOneLineFailure(const ProcessResult& r, int status, const std::string& prefix) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    auto err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_TRUE(err[0].starts_with(prefix)) << err[0];
  }

  TestDatabase database_;
  TestRedis redis_;
  ScratchDir dir_{"admin"};
  Env env_;
};

TEST_F(AdminCommandTest, HelpDescribesEveryCommand) {
  auto overview = admin({"--help"});
  EXPECT_EQ(overview.status, 0);
  for (const char* name : {"create-user", "set-admin", "set-password", "reset-second-factor", "create-client",
                           "list-clients", "rotate-secret", "deactivate-client", "rotate-keys", "revoke-key"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(overview.out.find(std::string("  ") + name + " "), std::string::npos) << overview.out;
    auto help = admin({name, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with(std::string("usage: latchkey admin ") + name)) << help.out;
    EXPECT_EQ(help.err, "");
  }
  EXPECT_NE(admin({"create-client", "--help"}).out.find("client_secret=<secret>"), std::string::npos);
}

TEST_F(AdminCommandTest, UsageErrorsAreOneLineAndStatusTwoWithoutTouchingTheStores) {
  // No settings at all: a usage error is found before they are read.
  env_ = InheritedEnv();
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{}, "latchkey admin: a command is required (see latchkey admin --help)"},
      {{"drop-everything"}, "latchkey admin: unknown command \"drop-everything\" (see latchkey admin --help)"},
      {{"create-user"}, "latchkey admin create-user: --email is required (see latchkey admin create-user --help)"},
      {{"create-user", "--email"},
       "latchkey admin create-user: --email needs a value (see latchkey admin create-user --help)"},
      {{"create-user", "--email", "a@b.test", "--root"},
       "latchkey admin create-user: unknown flag or argument \"--root\" (see latchkey admin create-user --help)"},
      {{"set-admin", "--email", "a@b.test"},
       "latchkey admin set-admin: give exactly one of --on and --off (see latchkey admin set-admin --help)"},
      {{"set-admin", "--email", "a@b.test", "--on", "--off"},
       "latchkey admin set-admin: give exactly one of --on and --off (see latchkey admin set-admin --help)"},
      {{"create-client", "--name", "A", "--name", "B"},
       "latchkey admin create-client: --name is given twice (see latchkey admin create-client --help)"},
      {{"create-client", "--name", "A", "--trusted=yes"},
       "latchkey admin create-client: --trusted takes no value (see latchkey admin create-client --help)"},
      {{"rotate-secret"},
       "latchkey admin rotate-secret: --client-id is required (see latchkey admin rotate-secret --help)"},
      {{"revoke-key"}, "latchkey admin revoke-key: KID is required (see latchkey admin revoke-key --help)"},
      {{"revoke-key", "k1", "k2"},
       "latchkey admin revoke-key: unknown flag or argument \"k2\" (see latchkey admin revoke-key --help)"},
      {{"rotate-keys", "k1"},
       "latchkey admin rotate-keys: unknown flag or argument \"k1\" (see latchkey admin rotate-keys --help)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = admin(c.words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want + "\n");
  }
  auto other = RunBinary({"serve"}, env_, dir_);
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(other.out, "");
}

TEST_F(AdminCommandTest, CreateUserReadsThePasswordFromStandardInput) {
  auto r = admin({"create-user", "--email", "root@latchkey.test", "--first-name", "Ada", "--admin"},
                 "correct horse battery\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = field(r, "user_id");
  EXPECT_EQ(r.out, "user_id=" + id + "\n");
  const std::string where = " FROM users WHERE email = 'root@latchkey.test'";
  EXPECT_EQ(scalar("SELECT id" + where), id);
  EXPECT_EQ(scalar("SELECT is_admin" + where), "t");
  EXPECT_EQ(scalar("SELECT first_name || '|' || second_name || '|' || sex" + where), "Ada||");
  std::string hash = scalar("SELECT password_hash" + where);
  EXPECT_TRUE(services::BcryptVerify("correct horse battery", hash)) << hash;
  EXPECT_FALSE(services::BcryptVerify("correct horse battery\n", hash));

  auto audit = auditRecords(r);
  ASSERT_EQ(audit.size(), 1u) << r.err;
  EXPECT_EQ(boost::json::serialize(audit[0]), R"({"audit":"create_user","actor":"operator","user_id":")" + id + "\"}");
  EXPECT_EQ(r.err.find("correct horse"), std::string::npos);

  // Without --admin the account is an ordinary one; a line end of \r\n is
  // not part of the password.
  auto plain = admin({"create-user", "--email=plain@latchkey.test"}, "another password\r\n");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(scalar("SELECT is_admin FROM users WHERE email = 'plain@latchkey.test'"), "f");
  EXPECT_TRUE(services::BcryptVerify("another password",
                                     scalar("SELECT password_hash FROM users WHERE email = 'plain@latchkey.test'")));
}

TEST_F(AdminCommandTest, CreateUserRefusesBadInputWithOneLine) {
  ASSERT_EQ(admin({"create-user", "--email", "taken@latchkey.test"}, "first password\n").status, 0);
  struct Case {
    std::vector<std::string> words;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {{"--email", "new@latchkey.test"}, "", "no password on standard input"},
      {{"--email", "new@latchkey.test"}, "short\n", "the password must have at least 8 characters"},
      {{"--email", "new@latchkey.test"}, std::string(73, 'p') + "\n", "the password must have at most 72 bytes"},
      {{"--email", "ab"}, "long enough\n", "the e-mail must have at least 3 characters"},
      {{"--email", "new@latchkey.test", "--first-name", "A"},
       "long enough\n",
       "the first name must have 2 to 64 characters"},
      {{"--email", "taken@latchkey.test"}, "long enough\n", "an account with this e-mail exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> words{"create-user"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = admin(words, c.input);
    expectOneLineFailure(r, 1, "latchkey admin create-user: ");
    EXPECT_EQ(r.err, "latchkey admin create-user: " + c.want + "\n");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), "1");
}

TEST_F(AdminCommandTest, APasswordTypedOnATerminalIsAskedTwiceAndNotEchoed) {
  auto r = RunBinaryOnTerminal({"admin", "create-user", "--email", "tty@latchkey.test"}, env_, dir_,
                               {{"Password: ", "typed secret pass\n"}, {"Password again: ", "typed secret pass\n"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("Password: ")) << r.err;
  EXPECT_EQ(r.err.find("typed secret"), std::string::npos) << r.err;
  EXPECT_TRUE(services::BcryptVerify("typed secret pass",
                                     scalar("SELECT password_hash FROM users WHERE email = 'tty@latchkey.test'")));
  EXPECT_EQ(r.out, "user_id=" + scalar("SELECT id FROM users WHERE email = 'tty@latchkey.test'") + "\n");

  // A second typing that differs changes nothing.
  auto typo = RunBinaryOnTerminal({"admin", "create-user", "--email", "typo@latchkey.test"}, env_, dir_,
                                  {{"Password: ", "typed secret pass\n"}, {"Password again: ", "typed secret pasz\n"}});
  EXPECT_EQ(typo.status, 1);
  EXPECT_NE(typo.err.find("latchkey admin create-user: the two passwords differ; nothing was changed"),
            std::string::npos)
      << typo.err;
  EXPECT_EQ(typo.out, "");
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE email = 'typo@latchkey.test'"), "0");
}

TEST_F(AdminCommandTest, ResetSecondFactorRemovesEveryFactorAndMailsTheUser) {
  auto created = admin({"create-user", "--email", "lost@latchkey.test"}, "a good password\n");
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = field(created, "user_id");
  database_.Exec("INSERT INTO totp_factors (user_id, secret, confirmed_at, last_step, created_at) VALUES ('" + id +
                 "', 'sealed', now(), 1, now())");
  database_.Exec(
      "INSERT INTO passkeys (user_id, credential_id, public_key, algorithm, sign_count, name, "
      "attestation_fmt, backup_eligible, created_at) VALUES ('" +
      id + "', 'cred', '{}', -7, 0, 'key', 'none', false, now())");
  database_.Exec("INSERT INTO recovery_codes (user_id, code_hash, created_at) VALUES ('" + id + "', 'digest', now())");
  // With mail set up, the notice waits in the outbox for the service.
  env_["SMTP_URL"] = "smtp://127.0.0.1:1";
  env_["MAIL_FROM"] = "Latchkey <noreply@latchkey.test>";
  env_["KEY_ENCRYPTION_KEY"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

  auto reset = admin({"reset-second-factor", "--email", "LOST@latchkey.test"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out, "user_id=" + id + "\nremoved=true\nmailed=true\n");
  auto audit = auditRecords(reset);
  ASSERT_EQ(audit.size(), 1u) << reset.err;
  EXPECT_EQ(boost::json::serialize(audit[0]),
            R"({"audit":"reset_second_factor","actor":"operator","user_id":")" + id + "\"}");
  for (const char* table : {"totp_factors", "passkeys", "recovery_codes"}) {
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox WHERE kind = 'mail' AND status = 'pending'"), "1");

  // Without mail, and with nothing left to remove.
  env_.erase("SMTP_URL");
  env_.erase("MAIL_FROM");
  auto again = admin({"reset-second-factor", "--email", "lost@latchkey.test"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "user_id=" + id + "\nremoved=false\nmailed=false\n");
  expectOneLineFailure(admin({"reset-second-factor", "--email", "nobody@latchkey.test"}), 1,
                       "latchkey admin reset-second-factor: ");
}

TEST_F(AdminCommandTest, SetPasswordGivesTheAccountANewPassword) {
  auto created = admin({"create-user", "--email", "locked@latchkey.test"}, "forgotten password\n");
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = field(created, "user_id");
  const std::string hash = "SELECT password_hash FROM users WHERE email = 'locked@latchkey.test'";

  auto set = admin({"set-password", "--email", "locked@latchkey.test"}, "a brand new password\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "user_id=" + id + "\n");
  EXPECT_TRUE(services::BcryptVerify("a brand new password", scalar(hash)));
  EXPECT_FALSE(services::BcryptVerify("forgotten password", scalar(hash)));
  auto audit = auditRecords(set);
  ASSERT_EQ(audit.size(), 1u) << set.err;
  EXPECT_EQ(boost::json::serialize(audit[0]), R"({"audit":"set_password","actor":"operator","user_id":")" + id + "\"}");
  EXPECT_EQ(set.err.find("brand new"), std::string::npos);

  const std::string stored = scalar(hash);
  struct Case {
    std::string email;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"locked@latchkey.test", "short\n", "the password must have at least 8 characters"},
      {"locked@latchkey.test", std::string(73, 'p') + "\n", "the password must have at most 72 bytes"},
      {"locked@latchkey.test", "", "no password on standard input"},
      {"nobody@latchkey.test", "long enough\n", "no account has this e-mail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = admin({"set-password", "--email", c.email}, c.input);
    expectOneLineFailure(r, 1, "");
    EXPECT_EQ(r.err, "latchkey admin set-password: " + c.want + "\n");
  }
  EXPECT_EQ(scalar(hash), stored);
}

TEST_F(AdminCommandTest, SetAdminTurnsTheFlagOnAndOff) {
  auto created = admin({"create-user", "--email", "ops@latchkey.test"}, "ops password\n");
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = field(created, "user_id");
  const std::string flag = "SELECT is_admin FROM users WHERE email = 'ops@latchkey.test'";

  auto on = admin({"set-admin", "--email", "ops@latchkey.test", "--on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "user_id=" + id + "\nis_admin=true\n");
  EXPECT_EQ(scalar(flag), "t");
  auto audit = auditRecords(on);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(boost::json::serialize(audit[0]), R"({"audit":"grant_admin","actor":"operator","user_id":")" + id + "\"}");

  auto off = admin({"set-admin", "--email", "ops@latchkey.test", "--off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "user_id=" + id + "\nis_admin=false\n");
  EXPECT_EQ(scalar(flag), "f");

  auto unknown = admin({"set-admin", "--email", "nobody@latchkey.test", "--on"});
  expectOneLineFailure(unknown, 1, "");
  EXPECT_EQ(unknown.err, "latchkey admin set-admin: no account has this e-mail\n");
}

TEST_F(AdminCommandTest, ClientsAreRegisteredListedRotatedAndDeactivated) {
  auto created = admin({"create-client", "--client-id", "demo", "--name", "Demo app", "--redirect-uris",
                        "http://localhost:3000/cb,https://demo.test/cb", "--grant-types", "authorization_code",
                        "--scopes", "profile:read,profile:edit", "--trusted"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string secret = field(created, "client_secret");
  EXPECT_EQ(created.out, "client_id=demo\nclient_secret=" + secret + "\n");
  EXPECT_GE(secret.size(), 43u);
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9_-]+"))) << secret;
  const std::string where = " FROM oauth_clients WHERE client_id = 'demo'";
  EXPECT_EQ(scalar("SELECT name || '|' || redirect_uris || '|' || grant_types || '|' || scopes || '|' || trusted || "
                   "'|' || is_active" +
                   where),
            R"(Demo app|["http://localhost:3000/cb","https://demo.test/cb"]|["authorization_code"]|)"
            R"(["profile:read","profile:edit"]|true|true)");
  const std::string first_hash = scalar("SELECT client_secret" + where);
  EXPECT_TRUE(services::BcryptVerify(secret, first_hash));
  EXPECT_EQ(created.err.find(secret), std::string::npos);
  auto audit = auditRecords(created);
  ASSERT_EQ(audit.size(), 1u) << created.err;
  EXPECT_EQ(boost::json::serialize(audit[0]), R"({"audit":"create_client","actor":"operator","client_id":"demo"})");

  EXPECT_EQ(scalar("SELECT id_token_signed_response_alg || '|' || post_logout_redirect_uris || '|' || "
                   "backchannel_logout_uri" +
                   where),
            "RS256|[]|");

  // A public client with a generated identifier gets no secret; the OpenID
  // choices are taken as given.
  auto spa = admin({"create-client", "--name", "Browser app", "--public", "--id-token-signed-response-alg", "EdDSA",
                    "--post-logout-redirect-uris", "https://spa.test/bye,http://localhost:3000/",
                    "--backchannel-logout-uri", "https://spa.test/logout"});
  ASSERT_EQ(spa.status, 0) << spa.err;
  const std::string spa_id = field(spa, "client_id");
  EXPECT_EQ(spa.out, "client_id=" + spa_id + "\n");
  EXPECT_TRUE(std::regex_match(spa_id, std::regex("[A-Za-z0-9_-]{22}"))) << spa_id;
  const std::string spa_where = " FROM oauth_clients WHERE client_id = '" + spa_id + "'";
  EXPECT_EQ(scalar("SELECT client_secret = ''" + spa_where), "t");
  EXPECT_EQ(scalar("SELECT id_token_signed_response_alg || '|' || post_logout_redirect_uris || '|' || "
                   "backchannel_logout_uri" +
                   spa_where),
            R"(EdDSA|["https://spa.test/bye","http://localhost:3000/"]|https://spa.test/logout)");

  auto listed = admin({"list-clients"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.find("$2a$"), std::string::npos);
  auto list = boost::json::parse(listed.out).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("client_id").as_string(), spa_id);  // newest first
  EXPECT_EQ(list[0].at("has_secret").as_bool(), false);
  EXPECT_EQ(list[1].at("client_id").as_string(), "demo");
  EXPECT_EQ(list[1].at("has_secret").as_bool(), true);
  EXPECT_EQ(list[1].as_object().if_contains("client_secret"), nullptr);

  auto rotated = admin({"rotate-secret", "--client-id", "demo"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const std::string second = field(rotated, "client_secret");
  EXPECT_EQ(rotated.out, "client_id=demo\nclient_secret=" + second + "\n");
  EXPECT_NE(second, secret);
  const std::string second_hash = scalar("SELECT client_secret" + where);
  EXPECT_TRUE(services::BcryptVerify(second, second_hash));
  EXPECT_FALSE(services::BcryptVerify(secret, second_hash));

  auto deactivated = admin({"deactivate-client", "--client-id", "demo"});
  ASSERT_EQ(deactivated.status, 0) << deactivated.err;
  EXPECT_EQ(deactivated.out, "client_id=demo\nis_active=false\n");
  EXPECT_EQ(scalar("SELECT is_active" + where), "f");
  audit = auditRecords(deactivated);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(boost::json::serialize(audit[0]), R"({"audit":"deactivate_client","actor":"operator","client_id":"demo"})");
}

TEST_F(AdminCommandTest, ClientCommandsRefuseBadValuesWithOneLine) {
  ASSERT_EQ(admin({"create-client", "--client-id", "taken", "--name", "Taken"}).status, 0);
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{"create-client", "--client-id", "taken", "--name", "Again"},
       "latchkey admin create-client: a client with this client_id exists"},
      {{"create-client", "--name", "Bad", "--redirect-uris", "http://demo.test/cb"},
       "latchkey admin create-client: redirect_uris: \"http://demo.test/cb\" must use https, or http on localhost, "
       "127.0.0.1 or [::1]"},
      {{"create-client", "--name", "Bad", "--grant-types", "password"},
       "latchkey admin create-client: grant_types: \"password\" is not one of authorization_code, refresh_token, "
       "client_credentials, urn:ietf:params:oauth:grant-type:device_code"},
      {{"create-client", "--name", "Bad", "--id-token-signed-response-alg", "none"},
       "latchkey admin create-client: id_token_signed_response_alg: \"none\" is not one of RS256, ES256, EdDSA"},
      {{"create-client", "--name", "Bad", "--backchannel-logout-uri", "http://rp.test/logout"},
       "latchkey admin create-client: backchannel_logout_uri: \"http://rp.test/logout\" must use https, or http on "
       "localhost, 127.0.0.1 or [::1]"},
      {{"create-client", "--name", "Bad", "--client-id", "has space"},
       "latchkey admin create-client: client_id must be 1 to 128 of the characters A-Z, a-z, 0-9, \".\", \"_\", "
       "\"~\" and \"-\""},
      {{"rotate-secret", "--client-id", "missing"}, "latchkey admin rotate-secret: no client has this client_id"},
      {{"deactivate-client", "--client-id", "missing"},
       "latchkey admin deactivate-client: no client has this client_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = admin(c.words);
    expectOneLineFailure(r, 1, "");
    EXPECT_EQ(r.err, c.want + "\n");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM oauth_clients"), "1");
}

// A machine client registers how it authenticates: a secret in the form, or
// the public keys of a JWK set file and no secret at all.
TEST_F(AdminCommandTest, ClientsRegisterHowTheyAuthenticate) {
  auto post =
      admin({"create-client", "--client-id", "billing", "--name", "Billing", "--grant-types", "client_credentials",
             "--scopes", "billing:read", "--token-endpoint-auth-method", "client_secret_post"});
  ASSERT_EQ(post.status, 0) << post.err;
  EXPECT_FALSE(field(post, "client_secret").empty());
  EXPECT_EQ(scalar("SELECT token_endpoint_auth_method FROM oauth_clients WHERE client_id = 'billing'"),
            "client_secret_post");

  const std::string jwks =
      R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo","kid":"k1"}]})";
  const auto file = dir_ / "keys.json";
  std::ofstream(file) << jwks;
  // Signed clients need an issuer to name in their assertions.
  env_["ISSUER_URL"] = "https://id.test";
  env_["KEY_ENCRYPTION_KEY"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto signedClient =
      admin({"create-client", "--client-id", "reports", "--name", "Reports", "--grant-types", "client_credentials",
             "--token-endpoint-auth-method", "private_key_jwt", "--jwks-file", file.string()});
  ASSERT_EQ(signedClient.status, 0) << signedClient.err;
  EXPECT_EQ(signedClient.out, "client_id=reports\n");
  EXPECT_EQ(scalar("SELECT jwks FROM oauth_clients WHERE client_id = 'reports'"), jwks);

  auto missing = admin({"create-client", "--name", "X", "--token-endpoint-auth-method", "private_key_jwt",
                        "--jwks-file", (dir_ / "absent.json").string()});
  expectOneLineFailure(missing, 1, "latchkey admin create-client: cannot read --jwks-file");
}

// Initial access tokens for clients that register themselves: shown once,
// stored as their digest with their uses and expiry.
TEST_F(AdminCommandTest, RegistrationTokensAreMadeWithUsesAndALifetime) {
  auto made = admin({"create-registration-token", "--uses", "3", "--ttl", "2h"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string token = field(made, "registration_token");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(made.out, "registration_token=" + token + "\n");
  EXPECT_EQ(scalar("SELECT uses_left || ' ' || round(extract(epoch FROM expires_at - created_at)) FROM "
                   "registration_tokens WHERE "
                   "token_hash = '" +
                   services::sha256Hex(token) + "'"),
            "3 7200");
  auto audit = auditRecords(made);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(boost::json::serialize(audit[0]), R"({"audit":"create_registration_token","actor":"operator"})");

  auto forever = admin({"create-registration-token"});
  ASSERT_EQ(forever.status, 0) << forever.err;
  EXPECT_EQ(scalar("SELECT count(*) FROM registration_tokens WHERE uses_left IS NULL AND expires_at IS NULL"), "1");

  for (const auto& [flag, value, want] : {std::tuple{"--uses", "0", "--uses takes a whole number of at least 1"},
                                          {"--uses", "2x", "--uses takes a whole number of at least 1"},
                                          {"--ttl", "soon", "--ttl takes a positive duration such as 24h"}}) {
    SCOPED_TRACE(value);
    auto r = admin({"create-registration-token", flag, value});
    expectOneLineFailure(r, 2, "latchkey admin create-registration-token: ");
    EXPECT_EQ(r.err, std::string("latchkey admin create-registration-token: ") + want +
                         " (see latchkey admin create-registration-token --help)\n");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM registration_tokens"), "2");
}

TEST_F(AdminCommandTest, SigningKeysAreRotatedAndRevokedWithAuditLines) {
  auto refused = admin({"rotate-keys"});
  expectOneLineFailure(refused, 1, "latchkey admin rotate-keys: signing keys need KEY_ENCRYPTION_KEY");

  env_["KEY_ENCRYPTION_KEY"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto rotated = admin({"rotate-keys"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  // The first keys sign at once; the rotation adds one more per algorithm.
  const auto kids = lines(rotated.out);
  ASSERT_EQ(kids.size(), 3u) << rotated.out;
  auto audit = auditRecords(rotated);
  ASSERT_EQ(audit.size(), 6u) << rotated.err;
  EXPECT_EQ(audit[0].at("audit"), "create_signing_key");
  EXPECT_EQ(audit[0].at("actor"), "service");
  EXPECT_EQ(audit[3].at("audit"), "rotate_signing_key");
  EXPECT_EQ(audit[3].at("actor"), "operator");
  EXPECT_EQ("kid=" + std::string(audit[3].at("kid").as_string()), kids[0]);
  EXPECT_EQ(scalar("SELECT count(*) FROM signing_keys WHERE not_before > now() + interval '23 hours'"), "3");

  const std::string kid = kids[0].substr(4);
  auto revoked = admin({"revoke-key", kid});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "kid=" + kid + "\nrevoked=true\n");
  // The revoked key was the next one: another takes its place, published a
  // full publish-ahead before it signs.
  audit = auditRecords(revoked);
  ASSERT_EQ(audit.size(), 2u) << revoked.err;
  EXPECT_EQ(boost::json::serialize(audit[0]),
            R"({"audit":"revoke_signing_key","actor":"operator","kid":")" + kid + R"("})");
  EXPECT_EQ(audit[1].at("audit"), "create_signing_key");
  EXPECT_EQ(audit[1].at("alg"), "RS256");
  EXPECT_EQ(scalar("SELECT revoked_at IS NOT NULL FROM signing_keys WHERE kid = '" + kid + "'"), "t");

  expectOneLineFailure(admin({"revoke-key", kid}), 1,
                       "latchkey admin revoke-key: no unrevoked signing key has this kid");
  // A key id may begin with dashes: it is still the argument, also after "--".
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"revoke-key", "--" + kid.substr(2)}, {"revoke-key", "--", "-" + kid.substr(1)}}) {
    expectOneLineFailure(admin(words), 1, "latchkey admin revoke-key: no unrevoked signing key has this kid");
  }
  expectOneLineFailure(admin({"revoke-key", kid, "--other"}), 2,
                       "latchkey admin revoke-key: unknown flag or argument \"--other\" (see latchkey admin revoke-key "
                       "--help)");
}

TEST_F(AdminCommandTest, SettingsComeFromDotEnvAndStoreFailuresAreOneLine) {
  // The stores' addresses only in .env: the command reads it like the service.
  env_.erase("POSTGRES_URL");
  std::ofstream(dir_ / ".env") << "POSTGRES_URL=" << database_.URL() << "\n";
  auto listed = admin({"list-clients"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "[]\n");

  env_["POSTGRES_URL"] = "postgres://postgres@127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/none";
  auto refused = admin({"list-clients"});
  expectOneLineFailure(refused, 1, "latchkey admin list-clients: postgres: failed to connect to DB: ");

  env_.erase("JWT_SECRET");
  auto unset = admin({"create-client", "--name", "X"});
  expectOneLineFailure(unset, 1, "");
  EXPECT_EQ(unset.err,
            "latchkey admin create-client: config: env: required environment variable \"JWT_SECRET\" is not set\n");
}

}  // namespace
}  // namespace latchkey::testing
