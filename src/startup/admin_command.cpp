/*
 * Runs the latchkey admin subcommands against the service's own stores. RunAdmin looks the command
 * up in the commands() table, parses the remaining words into a Flags map against that command's
 * flag list, checks the required ones and calls its runner. A runner validates what it can, opens
 * the stores, calls the Service or the KeyRing and prints its result on standard output. Problems
 * go to standard error through usage or failed, whose return value becomes the runner's. Because
 * required flags are checked before dispatch, runners dereference those values without testing
 * them.
 */
#include "startup/admin_command.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "config/config.h"
#include "db/pg.h"
#include "db/pg_migrations.h"
#include "db/redis.h"
#include "models/api_error.h"
#include "models/inputs.h"
#include "models/records.h"
#include "repositories/errors.h"
#include "services/audit.h"
#include "services/service.h"
#include "startup/components.h"
#include "util/duration.h"
#include "util/text.h"

namespace latchkey::startup {
namespace {

using services::kOperatorActor;

// The flags one command was given: valued flags with their value, switches
// with the empty text.
using Flags = std::map<std::string, std::string, std::less<>>;

struct Flag {
  std::string_view name;  // with the leading "--"; without, the command's one argument
  bool takes_value;
};

struct Command;
using Runner = int (*)(const Command&, const Flags&);

// One row of the commands() table. The parser works from flags and required, while synopsis and
// help are only text, so a new flag has to be entered in the list and in the text. A name in
// required that is missing from flags would make the command impossible to call.
struct Command {
  std::string_view name;
  std::string_view synopsis;
  std::string_view help;
  std::vector<Flag> flags;
  std::vector<std::string_view> required;
  Runner run;
};

// A usage problem: one line naming the command and how to get help.
int usage(std::string_view command, const std::string& problem) {
  std::string where = command.empty() ? "latchkey admin" : "latchkey admin " + std::string(command);
  std::cerr << where << ": " << problem << " (see " << where << " --help)\n";
  return kAdminUsage;
}

// One line, also when a store's message spans several.
int failed(const Command& cmd, const std::string& problem) {
  std::string line;
  for (char ch : problem) {
    bool space = ch == '\n' || ch == '\r' || ch == '\t';
    // Line breaks and tabs become a space and runs of them collapse, so an "a", a newline, a tab
    // and a "b" print as "a b"; leading ones are dropped because line is still empty. Ordinary
    // spaces pass through unchanged.
    if (space && (line.empty() || line.back() == ' ')) continue;
    line.push_back(space ? ' ' : ch);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::cerr << "latchkey admin " << cmd.name << ": " << line << "\n";
  return kAdminFailed;
}

// The text an operator sees for a failure of a Service operation: the
// message of an API error (and the cause of an internal one), else the text.
std::string describe(const Error& err, std::string_view exists, std::string_view missing) {
  // These two outcomes are matched first because only the caller knows which object the error is
  // about. Callers pass an empty text for an outcome they do not expect.
  if (err == models::ErrAlreadyExists) return std::string(exists);
  if (err == models::ErrNotFound) return std::string(missing);
  const models::APIError* api = models::AsAPIErrorRecord(err);
  if (api == nullptr) return ErrorText(err);
  if (api->Cause()) return api->Message() + ": " + ErrorText(api->Cause());
  return api->Message();
}

// The stores and the Service, built from the service's settings. The
// migration file is applied as at start, so the commands also work on a
// database the service has not started on yet. Redis is not needed by any
// command and is not contacted before a Service operation needs it.
struct Stores {
  std::shared_ptr<services::Service> svc;
  std::shared_ptr<services::KeyRing> keys;  // null without KEY_ENCRYPTION_KEY
};

// Stops at the first failure and prefixes it with the part that failed, so an operator can tell a
// bad setting from an unreachable database. Migrations run after the connection and before
// NewComponents, so the components are built over the schema the file describes. The Redis URL has
// to parse even when the command makes no use of Redis.
Result<Stores> openStores() {
  auto conf = config::New();
  if (!conf) return Fail(Wrap("config: ", conf.error()));
  auto pg = db::ConnectPostgres(conf->Postgres.URL);
  if (!pg) return Fail(Wrap("postgres: ", pg.error()));
  if (Error err = db::RunMigrations(conf->Postgres.MigrationFilePath, *pg->Pool, conf->Postgres.MigrationLockTimeout)) {
    return Fail(Wrap("migrations: ", err));
  }
  auto redis_options = db::ParseRedisURL(conf->Redis.URL);
  if (!redis_options) return Fail(Wrap("redis: invalid Redis URL: ", redis_options.error()));
  auto redis = std::make_shared<db::RedisClient>(std::move(*redis_options));
  Components parts = NewComponents(pg->Pool, std::move(redis), ComponentOptionsFor(*conf));
  return Stores{parts.service, parts.keys};
}

// One line of standard input, without its line end. A terminal gets the
// prompt on standard error and no echo.
std::optional<std::string> readLine(bool terminal, std::string_view prompt) {
  termios saved{};
  if (terminal) {
    // Echo goes off before the prompt shows, so nothing typed after the
    // prompt is echoed or dropped by the flush.
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      // Only ECHO is cleared. The terminal's line editing stays as it was, so backspace still
      // works before read sees the line.
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::cerr << prompt << std::flush;
  }
  std::string line;
  bool got_any = false;
  char ch = 0;
  while (true) {
    // Reading single bytes without a buffer leaves whatever follows the newline unread. A read
    // interrupted by a signal is repeated; end of file and other errors end the line.
    ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ch == '\n') break;
    got_any = true;
    line.push_back(ch);
  }
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  // Input with CRLF line ends leaves a carriage return that would otherwise become part of the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // got_any is set after the newline test, so a blank line gives nullopt just as end of file does.
  if (!got_any) return std::nullopt;
  return line;
}

// A new password: one line of standard input. A terminal is asked twice, so
// that a typing mistake nobody saw does not become the password.
Result<std::string> readNewPassword() {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  std::optional<std::string> password = readLine(terminal, "Password: ");
  if (!password) return Fail(NewError("no password on standard input"));
  if (terminal) {
    std::optional<std::string> again = readLine(terminal, "Password again: ");
    // End of input at the second prompt counts as a mismatch. The runners ask for the password
    // before they open any store, which is why the message can say that nothing was changed.
    if (!again || *again != *password) return Fail(NewError("the two passwords differ; nothing was changed"));
  }
  return std::move(*password);
}

// Nullopt says the flag was not given, while a flag written as --client-id= yields the empty text.
// createClient passes that difference on.
std::optional<std::string> value(const Flags& flags, std::string_view name) {
  auto it = flags.find(name);
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

bool has(const Flags& flags, std::string_view name) { return flags.contains(name); }

// "a,b" as a list; the empty text as the empty list.
models::StringList listFlag(const Flags& flags, std::string_view name) {
  auto v = value(flags, name);
  // A flag that was not given stays null and so differs from an explicitly empty list: without
  // --scopes the service picks its defaults, while --scopes= hands over a list with nothing in it.
  if (!v) return std::nullopt;
  if (v->empty()) return std::vector<std::string>{};
  return config::SplitList(*v);
}

int createUser(const Command& cmd, const Flags& flags) {
  models::AccountInput input;
  input.Email = *value(flags, "--email");
  input.FirstName = value(flags, "--first-name").value_or("");
  input.SecondName = value(flags, "--second-name").value_or("");
  input.IsAdmin = has(flags, "--admin");
  // The password has no flag of its own, since command-line words show up in process listings and
  // shell history.
  auto password = readNewPassword();
  if (!password) return failed(cmd, ErrorText(password.error()));
  input.Password = std::move(*password);
  // The rules are checked before any store is contacted.
  if (Error rule = models::CheckAccountInput(input)) return failed(cmd, ErrorText(rule));

  auto stores = openStores();
  if (!stores) return failed(cmd, ErrorText(stores.error()));
  auto user = stores->svc->CreateAccount(kOperatorActor, input);
  if (!user) return failed(cmd, describe(user.error(), "an account with this e-mail exists", ""));
  std::cout << "user_id=" << ToString(user->ID) << "\n";
  return 0;
}

int setAdmin(const Command& cmd, const Flags& flags) {
  const bool on = has(flags, "--on");
  // Equal means that both or neither were given. Past this line the absence of --on implies --off,
  // so on alone carries the choice. Being a usage error, it is decided before any store is opened.
  if (on == has(flags, "--off")) return usage(cmd.name, "give exactly one of --on and --off");
  auto stores = openStores();
  if (!stores) return failed(cmd, ErrorText(stores.error()));
  auto id = stores->svc->SetUserAdmin(kOperatorActor, *value(flags, "--email"), on);
  if (!id) return failed(cmd, describe(id.error(), "", "no account has this e-mail"));
  std::cout << "user_id=" << ToString(*id) << "\n"
            << "is_admin=" << (on ? "true" : "false") << "\n";
  return 0;
}

int setPassword(const Command& cmd, const Flags& flags) {
  const std::string email = *value(flags, "--email");
  auto password = readNewPassword();
  if (!password) return failed(cmd, ErrorText(password.error()));
  // The rules are checked before any store is contacted.
  if (Error rule = models::CheckPassword(*password)) return failed(cmd, ErrorText(rule));

  auto stores = openStores();
  if (!stores) return failed(cmd, ErrorText(stores.error()));
  auto id = stores->svc->SetUserPassword(kOperatorActor, email, *password);
  if (!id) return failed(cmd, describe(id.error(), "", "no account has this e-mail"));
  std::cout << "user_id=" << ToString(*id) << "\n";
  return 0;
}

int resetSecondFactor(const Command& cmd, const Flags& flags) {
  auto stores = openStores();
  if (!stores) return failed(cmd, ErrorText(stores.error()));
  auto reset = stores->svc->ResetSecondFactor(kOperatorActor, *value(flags, "--email"));
  if (!reset) return failed(cmd, describe(reset.error(), "", "no account has this e-mail"));
  // Neither value changes the exit status, so a script that cares whether a factor was removed or
  // mail went out has to read these lines.
  std::cout << "user_id=" << ToString(reset->UserID) << "\n"
            << "removed=" << (reset->Done.Removed ? "true" : "false") << "\n"
            << "mailed=" << (reset->Done.Mailed ? "true" : "false") << "\n";
  return 0;
}

int createClient(const Command& cmd, const Flags& flags) {
  models::ClientCreateInput input;
  // Absent flags are handed over as null instead of being replaced by a default here, so that
  // CreateClient can tell "not given" from "given empty". Trusted and Public are switches and are
  // false without their flag.
  input.ClientID = value(flags, "--client-id");
  input.Name = *value(flags, "--name");
  input.RedirectURIs = listFlag(flags, "--redirect-uris");
  input.GrantTypes = listFlag(flags, "--grant-types");
  input.Scopes = listFlag(flags, "--scopes");
  input.IDTokenSignedResponseAlg = value(flags, "--id-token-signed-response-alg");
  input.PostLogoutRedirectURIs = listFlag(flags, "--post-logout-redirect-uris");
  input.BackchannelLogoutURI = value(flags, "--backchannel-logout-uri");
  input.Trusted = has(flags, "--trusted");
  input.Public = has(flags, "--public");
  input.TokenEndpointAuthMethod = value(flags, "--token-endpoint-auth-method");
  if (auto path = value(flags, "--jwks-file")) {
    // The file is read before the stores open, so a wrong path or broken JSON ends the command
    // without touching the database.
    std::ifstream file(*path);
    if (!file) return failed(cmd, "cannot read --jwks-file " + Quoted(*path));
    std::stringstream text;
    text << file.rdbuf();
    // The service checks the set; here it only has to be one JSON object.
    auto parsed = models::ParseJSONObject(text.str());
    if (!parsed) return failed(cmd, "--jwks-file " + Quoted(*path) + " holds no JSON object");
    input.JWKS = boost::json::serialize(*parsed);
  }
  auto stores = openStores();
  if (!stores) return failed(cmd, ErrorText(stores.error()));
  auto created = stores->svc->CreateClient(kOperatorActor, input);
  if (!created) return failed(cmd, describe(created.error(), "a client with this client_id exists", ""));
  std::cout << "client_id=" << created->Client.ClientID << "\n";
  // A client without a secret gets no line at all, so a script does not mistake an empty value for
  // a secret.
  if (!created->Secret.empty()) std::cout << "client_secret=" << created->Secret << "\n";
  return 0;
}

int listClients(const Command& cmd, const Flags&) {
  auto stores = openStores();
  if (!stores) return failed(cmd, ErrorText(stores.error()));
  auto list = stores->svc->ListClients();
  if (!list) return failed(cmd, describe(list.error(), "", ""));
  boost::json::value out = models::AdminJSON(*list);
  // The help text promises an array, so a null result is printed as an empty one and readers need
  // no special case.
  if (out.is_null()) out = boost::json::array();
  std::cout << boost::json::serialize(out) << "\n";
  return 0;
}

int rotateSecret(const Command& cmd, const Flags& flags) {
  const std::string client_id = *value(flags, "--client-id");
  auto stores = openStores();
  if (!stores) return failed(cmd, ErrorText(stores.error()));
  auto secret = stores->svc->RotateClientSecret(kOperatorActor, client_id);
  if (!secret) return failed(cmd, describe(secret.error(), "", "no client has this client_id"));
  // The secret is shown this once, after the rotation has taken effect, so output lost here means
  // rotating again.
  std::cout << "client_id=" << client_id << "\n"
            << "client_secret=" << *secret << "\n";
  return 0;
}

int deactivateClient(const Command& cmd, const Flags& flags) {
  const std::string client_id = *value(flags, "--client-id");
  auto stores = openStores();
  if (!stores) return failed(cmd, ErrorText(stores.error()));
  models::ClientUpdateInput change;
  change.IsActive = false;
  auto updated = stores->svc->UpdateClient(kOperatorActor, client_id, change);
  if (!updated) return failed(cmd, describe(updated.error(), "", "no client has this client_id"));
  std::cout << "client_id=" << client_id << "\n"
            << "is_active=false\n";
  return 0;
}

int createRegistrationToken(const Command& cmd, const Flags& flags) {
  // Null stands for no limit: any number of registrations here, and no expiry for ttl further
  // down.
  std::optional<int> uses;
  if (auto text = value(flags, "--uses")) {
    int n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // from_chars stops at the first character that does not fit, so end has to reach the end of
    // the text: "5x" is refused, and so are "", "+5" and a number too large for int. The test n <
    // 1 then catches 0 and negative numbers, which do parse.
    if (ec != std::errc() || end != text->data() + text->size() || n < 1) {
      return usage(cmd.name, "--uses takes a whole number of at least 1");
    }
    uses = n;
  }
  std::optional<std::chrono::nanoseconds> ttl;
  if (auto text = value(flags, "--ttl")) {
    auto parsed = ParseDuration(*text);
    // A duration of zero or less would describe a token that has expired before it is used.
    if (!parsed || parsed->count() <= 0) return usage(cmd.name, "--ttl takes a positive duration such as 24h");
    ttl = *parsed;
  }
  auto stores = openStores();
  if (!stores) return failed(cmd, ErrorText(stores.error()));
  auto token = stores->svc->CreateRegistrationToken(kOperatorActor, uses, ttl);
  if (!token) return failed(cmd, describe(token.error(), "", ""));
  std::cout << "registration_token=" << *token << "\n";
  return 0;
}

// The stores of a command that changes signing keys, which needs the key
// that seals them.
Result<Stores> openKeyStores() {
  ASSIGN_OR_RETURN(Stores stores, openStores());
  // The key is looked for after openStores, so the settings were read and the migrations applied
  // even when the command then fails here.
  if (!stores.keys) return Fail(NewError("signing keys need KEY_ENCRYPTION_KEY"));
  return stores;
}

int rotateKeys(const Command& cmd, const Flags&) {
  auto stores = openKeyStores();
  if (!stores) return failed(cmd, ErrorText(stores.error()));
  auto kids = stores->keys->Rotate(kOperatorActor);
  if (!kids) return failed(cmd, ErrorText(kids.error()));
  for (const auto& kid : *kids) std::cout << "kid=" << kid << "\n";
  return 0;
}

int revokeKey(const Command& cmd, const Flags& flags) {
  const std::string kid = *value(flags, "KID");
  auto stores = openKeyStores();
  if (!stores) return failed(cmd, ErrorText(stores.error()));
  if (Error err = stores->keys->Revoke(kOperatorActor, kid)) {
    // Revoke reports the repositories' ErrNotFound, not the models' one that describe translates,
    // so the operator's text is chosen here.
    return failed(cmd, Is(err, repositories::ErrNotFound) ? "no unrevoked signing key has this kid" : ErrorText(err));
  }
  std::cout << "kid=" << kid << "\n"
            << "revoked=true\n";
  return 0;
}

// The single list of commands: RunAdmin searches it, printOverview prints it in this order and
// printHelp shows one row. As a function-local static it is built on first use and lives until the
// program ends, which keeps the Command and Flag pointers taken from it valid. A row gives name,
// synopsis, help, flags, required names and runner, in the order of Command's members.
const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"create-user",
       "--email E [--first-name F] [--second-name S] [--admin]",
       "Creates an account. The password is read from standard input (one line; a terminal is asked for it\n"
       "twice, without echo) and must follow the registration rules: at least 8 characters, at most 72 bytes.\n"
       "--admin makes the account an administrator. Prints user_id=<id>.",
       {{"--email", true}, {"--first-name", true}, {"--second-name", true}, {"--admin", false}},
       {"--email"},
       createUser},
      {"set-admin",
       "--email E --on|--off",
       "Sets (--on) or clears (--off) the administrator flag of the account with the e-mail.\n"
       "Prints user_id=<id> and is_admin=true|false.",
       {{"--email", true}, {"--on", false}, {"--off", false}},
       {"--email"},
       setAdmin},
      {"set-password",
       "--email E",
       "Gives the account with the e-mail a new password, for a user who cannot sign in. The password is\n"
       "read as for create-user and follows the same rules. Prints user_id=<id>.",
       {{"--email", true}},
       {"--email"},
       setPassword},
      {"reset-second-factor",
       "--email E",
       "Removes every second factor of the account with the e-mail (its authenticator app, passkeys and\n"
       "recovery codes), for a user who lost them, once their identity was checked elsewhere. The user is\n"
       "mailed when the service sends mail. Prints user_id=<id>, removed=true|false, mailed=true|false.",
       {{"--email", true}},
       {"--email"},
       resetSecondFactor},
      {"create-client",
       "--name N [--client-id C] [--redirect-uris A,B] [--grant-types G,H] [--scopes S,T] [--trusted] [--public]\n"
       "      [--id-token-signed-response-alg RS256|ES256|EdDSA] [--post-logout-redirect-uris A,B]\n"
       "      [--backchannel-logout-uri U] [--token-endpoint-auth-method M] [--jwks-file F]",
       "Registers a client application. Without --client-id a random identifier is made. Redirect\n"
       "addresses are absolute, without user name or fragment, https (http only when the host is exactly\n"
       "localhost, 127.0.0.1 or [::1]);\n"
       "grant types are authorization_code and refresh_token (both when not given), client_credentials\n"
       "and urn:ietf:params:oauth:grant-type:device_code; scopes are the service's own and extra ones\n"
       "for resource servers (the five account scopes when not given). Its ID tokens are signed with RS256\n"
       "unless another algorithm is given; the addresses after sign-out and the back-channel logout\n"
       "address follow the rules of redirect addresses. --token-endpoint-auth-method registers how it\n"
       "authenticates (client_secret_basic, client_secret_post, private_key_jwt with the public keys of the\n"
       "JWK set in --jwks-file, or none); without it a client that is not --public gets a secret it may send\n"
       "either way. Prints client_id=<id> and, for a client with a secret, client_secret=<secret>: the\n"
       "only time the secret is shown.",
       {{"--name", true},
        {"--client-id", true},
        {"--redirect-uris", true},
        {"--grant-types", true},
        {"--scopes", true},
        {"--id-token-signed-response-alg", true},
        {"--post-logout-redirect-uris", true},
        {"--backchannel-logout-uri", true},
        {"--trusted", false},
        {"--public", false},
        {"--token-endpoint-auth-method", true},
        {"--jwks-file", true}},
       {"--name"},
       createClient},
      {"list-clients",
       "",
       "Prints every client, newest first, as one JSON array (no secret; has_secret tells whether one is\n"
       "stored).",
       {},
       {},
       listClients},
      {"rotate-secret",
       "--client-id C",
       "Gives the client a new secret; the old one stops working at once. Prints client_id=<id> and\n"
       "client_secret=<secret>: the only time the secret is shown.",
       {{"--client-id", true}},
       {"--client-id"},
       rotateSecret},
      {"deactivate-client",
       "--client-id C",
       "Deactivates the client: none of its tokens, codes or sessions works from now on.\n"
       "Prints client_id=<id> and is_active=false.",
       {{"--client-id", true}},
       {"--client-id"},
       deactivateClient},
      {"create-registration-token",
       "[--uses N] [--ttl D]",
       "Makes an initial access token for clients that register themselves (DYNAMIC_REGISTRATION=token),\n"
       "good for N registrations (any number without --uses) until D has passed (for good without --ttl).\n"
       "Prints registration_token=<token>: the only time it is shown; only its digest is stored.",
       {{"--uses", true}, {"--ttl", true}},
       {},
       createRegistrationToken},
      {"rotate-keys",
       "",
       "Starts a rotation of the ID-token signing keys now: for each algorithm a new key is published at\n"
       "once and signs from SIGNING_KEY_PUBLISH_AHEAD on, when the current key stops signing. Needs\n"
       "KEY_ENCRYPTION_KEY. Prints kid=<kid> for each new key.",
       {},
       {},
       rotateKeys},
      {"revoke-key",
       "KID",
       "Revokes a signing key at once: it leaves the key set and signs nothing more; where no other key\n"
       "may sign yet, a new one takes over at once. Needs KEY_ENCRYPTION_KEY. Prints kid=<kid> and\n"
       "revoked=true.",
       {{"KID", true}},
       {"KID"},
       revokeKey},
  };
  return kCommands;
}

void printOverview() {
  std::cout << "usage: latchkey admin <command> [flags]\n\n"
               "Talks to PostgreSQL with the service's settings (environment and .env). Changes are made as\n"
               "\"operator\" and logged on standard error. Exit status: 0, 1 on failure, 2 on a usage error.\n\n"
               "commands:\n";
  for (const Command& c : commands()) std::cout << "  " << c.name << " " << c.synopsis << "\n";
  std::cout << "\nlatchkey admin <command> --help describes one command.\n";
}

void printHelp(const Command& c) {
  // The space is left out for a command without a synopsis, such as list-clients, so that its
  // usage line does not end in a blank.
  std::cout << "usage: latchkey admin " << c.name << (c.synopsis.empty() ? "" : " ") << c.synopsis << "\n\n"
            << c.help << "\n";
}

// Returns a pointer into the command's own list, or null. It compares names only and makes no
// difference between flags and the dashless argument entry, so RunAdmin looks at the dashes of
// what it gets back.
const Flag* findFlag(const Command& c, std::string_view name) {
  for (const Flag& f : c.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The first dashless name is taken, so a second one in the same row could not be filled.
const Flag* findArgument(const Command& c) {
  for (const Flag& f : c.flags) {
    if (!f.name.starts_with("--")) return &f;
  }
  return nullptr;
}

}  // namespace

// Reads the words once from left to right and calls the runner only when each was accepted and the
// required names are present. For example, "set-admin --email a --on" fills two entries, the
// second with the empty text, while in "revoke-key --abc1" the word matches no flag and becomes
// KID.
int RunAdmin(const std::vector<std::string>& args) {
  if (args.empty()) return usage("", "a command is required");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    printOverview();
    return 0;
  }
  const Command* cmd = nullptr;
  for (const Command& c : commands()) {
    if (c.name == args[0]) cmd = &c;
  }
  if (cmd == nullptr) return usage("", "unknown command \"" + args[0] + "\"");

  Flags flags;
  // A command's argument is the one "flag" whose name has no dashes. It may
  // itself begin with dashes (a key id is base64url), so a word that names
  // no flag is the argument while that is still free, and after "--" every
  // word is.
  const Flag* argument = findArgument(*cmd);
  auto takeArgument = [&](const std::string& word) {
    // Refuses when the command has no argument or it is filled already, so a second word is
    // reported and does not replace the first.
    if (argument == nullptr || flags.contains(argument->name)) return false;
    flags[std::string(argument->name)] = word;
    return true;
  };
  bool flags_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string word = args[i];
    // A word without a leading dash, the empty word included, can only be the argument. After "--"
    // dashes no longer matter: "revoke-key -- -h" names a key, while "revoke-key -h" prints the
    // help.
    if (flags_ended || !word.starts_with("-")) {
      if (!takeArgument(word)) return usage(cmd->name, "unknown flag or argument \"" + word + "\"");
      continue;
    }
    if (word == "--") {
      flags_ended = true;
      continue;
    }
    // Help skips the check for required flags, so it works on a half-typed command line. A mistake
    // in an earlier word is still reported first, and a --help right after a flag that takes a
    // value was already consumed as that value.
    if (word == "--help" || word == "-h") {
      printHelp(*cmd);
      return 0;
    }
    std::optional<std::string> inline_value;
    // The split is at the first equals sign, so --name=a=b gives "a=b" and --name= gives the empty
    // text. Words with a single dash are not split.
    if (auto eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
      inline_value = word.substr(eq + 1);
      word.resize(eq);
    }
    const Flag* flag = findFlag(*cmd, word);
    if (flag == nullptr || !flag->name.starts_with("--")) {
      // A word that was split is not taken as the argument, because it has been cut at the equals
      // sign and no longer holds the whole text.
      if (!inline_value && takeArgument(word)) continue;
      return usage(cmd->name, "unknown flag or argument \"" + word + "\"");
    }
    // Tested after the split, so "--email=a --email b" is caught as well and neither value
    // silently wins.
    if (flags.contains(word)) return usage(cmd->name, word + " is given twice");
    if (!flag->takes_value) {
      if (inline_value) return usage(cmd->name, word + " takes no value");
      flags[word] = "";
      continue;
    }
    if (inline_value) {
      flags[word] = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next word is taken as it stands, dashes or not: "--name --public" sets the name to
      // "--public". Advancing i keeps the loop from parsing that word again.
      flags[word] = args[++i];
    } else {
      return usage(cmd->name, word + " needs a value");
    }
  }
  // Only presence is checked: an empty value, as in --email=, passes and is left to the runner and
  // what it calls.
  for (std::string_view name : cmd->required) {
    if (!flags.contains(name)) return usage(cmd->name, std::string(name) + " is required");
  }
  return cmd->run(*cmd, flags);
}

}  // namespace latchkey::startup
