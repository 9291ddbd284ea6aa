#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "http/server.h"
#include "util/cpus.h"

#include "util/duration.h"
#include "util/secret_box.h"
#include "util/smtp_url.h"
#include "util/web_address.h"

namespace latchkey::config {
namespace {

constexpr const char* kDefaultScopes =
    "profile:read,profile:edit,profile:consent:read,profile:consent:delete,auth:register,openid,profile,email";

// Collects the problems of all fields so that one error can name them all.
class Reader {
 public:
  explicit Reader(const Lookup& lookup) : lookup_(lookup) {}

  // A text with a default: used when absent or empty.
  std::string Text(const std::string& name, std::string_view def) {
    auto v = lookup_(name);
    if (!v || v->empty()) return std::string(def);
    return *v;
  }

  // A required text: only absence is a problem; the empty text counts as set.
  std::string Required(const std::string& name) {
    auto v = lookup_(name);
    if (!v) {
      problems_.push_back("required environment variable \"" + name + "\" is not set");
      return std::string();
    }
    return *v;
  }

  // A list; def null means no default, so absent or empty gives an absent list.
  List ListOf(const std::string& name, const char* def) {
    auto v = lookup_(name);
    if (!v || v->empty()) {
      if (def == nullptr) return std::nullopt;
      return SplitList(def);
    }
    return SplitList(*v);
  }

  // The raw value of an optional setting that is converted by the caller;
  // nullopt when absent or empty.
  std::optional<std::string> Value(const std::string& name) {
    auto v = lookup_(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  }

  // A duration that must not be negative, with a default for absent or empty.
  std::chrono::nanoseconds NonNegativeDuration(const std::string& name, std::string_view field,
                                               std::chrono::nanoseconds def) {
    auto v = Value(name);
    if (!v) return def;
    auto parsed = ParseDuration(*v);
    if (!parsed) {
      ParseProblem(field, "duration", "unable to parse duration: " + ErrorText(parsed.error()));
      return def;
    }
    if (parsed->count() < 0) {
      ParseProblem(field, "duration", "must not be negative");
      return def;
    }
    return *parsed;
  }

  // A duration that must be positive, with a default for absent or empty.
  std::chrono::nanoseconds PositiveDuration(const std::string& name, std::string_view field,
                                            std::chrono::nanoseconds def) {
    std::chrono::nanoseconds d = NonNegativeDuration(name, field, def);
    if (d.count() == 0) {
      ParseProblem(field, "duration", "must be positive");
      return def;
    }
    return d;
  }

  // A problem of its own wording.
  void Problem(std::string text) { problems_.push_back(std::move(text)); }

  void ParseProblem(std::string_view field, std::string_view kind, const std::string& complaint) {
    problems_.push_back("parse error on field \"" + std::string(field) + "\" of type \"" + std::string(kind) +
                        "\": " + complaint);
  }

  Error Failure() const {
    if (problems_.empty()) return Ok();
    std::string text = "env:";
    for (const auto& p : problems_) {
      text += ' ';
      text += p;
      text += ';';
    }
    text.pop_back();
    return NewError(std::move(text));
  }

 private:
  const Lookup& lookup_;
  std::vector<std::string> problems_;
};

// A count of threads or requests: a whole number of at least 1; noun names it
// in errors.
Result<std::size_t> parseThreadCount(const std::string& text, const std::string& noun) {
  std::size_t n = 0;
  if (text.empty() || text.size() > 6) return Fail(NewError("invalid " + noun + " \"" + text + "\""));
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(NewError("invalid " + noun + " \"" + text + "\""));
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n == 0) return Fail(NewError("invalid " + noun + " \"" + text + "\": must be at least 1"));
  return n;
}

bool isKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isKeyChar(char c) { return isKeyStart(c) || (c >= '0' && c <= '9') || c == '.'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// After a closing quote only blanks and a comment may follow.
bool onlyCommentLeft(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest.front() == '#';
}

Result<std::string> parseValue(std::string_view raw, int line_no) {
  auto bad = [line_no](const char* what) { return Fail(NewError("line " + std::to_string(line_no) + ": " + what)); };
  std::string_view v = trim(raw);
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    size_t end = v.find('\'', 1);
    if (end == std::string_view::npos) return bad("unterminated single quote");
    if (!onlyCommentLeft(v.substr(end + 1))) return bad("text after closing quote");
    return std::string(v.substr(1, end - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        if (!onlyCommentLeft(v.substr(i + 1))) return bad("text after closing quote");
        return out;
      }
      if (c == '\\' && i + 1 < v.size()) {
        char e = v[++i];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          default:
            out += '\\';
            out += e;
            break;
        }
        continue;
      }
      out += c;
    }
    return bad("unterminated double quote");
  }
  // Unquoted: a "#" after a blank starts a comment.
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && isBlank(v[i - 1])) {
      v = trim(v.substr(0, i));
      break;
    }
  }
  return std::string(v);
}

// The passkeys' relying party follows the front-end: its origin, and an id
// that is its host or a parent domain of it (browsers refuse any other).
void readSecondFactor(Reader& r, Conf& c) {
  const WebOrigin front = WebOriginOf(c.Server.FrontendURL);
  const std::string& host = front.Host;
  c.SecondFactor.Origin = front.Origin;
  c.SecondFactor.RPID = r.Text("WEBAUTHN_RP_ID", host);
  const std::string& id = c.SecondFactor.RPID;
  if (!host.empty() && !(host == id || (host.size() > id.size() && host.ends_with("." + id)))) {
    r.Problem("WEBAUTHN_RP_ID \"" + id + "\" is neither the host of FRONTEND_URL nor a parent domain of it");
  }
  const std::string policy = r.Text("REQUIRE_SECOND_FACTOR", "off");
  if (policy == "off") {
    c.SecondFactor.Policy = SecondFactorPolicy::kOff;
  } else if (policy == "admins") {
    c.SecondFactor.Policy = SecondFactorPolicy::kAdmins;
  } else if (policy == "all") {
    c.SecondFactor.Policy = SecondFactorPolicy::kAll;
  } else {
    r.Problem("REQUIRE_SECOND_FACTOR \"" + policy + "\" is none of off, admins and all");
  }
}

}  // namespace

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> vars;
  int line_no = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export") && line.size() > 6 && isBlank(line[6])) line = trim(line.substr(6));

    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(NewError("line " + std::to_string(line_no) + ": expected KEY=VALUE"));
    }
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty() || !isKeyStart(key.front()) || !std::all_of(key.begin(), key.end(), isKeyChar)) {
      return Fail(NewError("line " + std::to_string(line_no) + ": invalid variable name"));
    }
    ASSIGN_OR_RETURN(std::string value, parseValue(line.substr(eq + 1), line_no));
    auto same = [&](const auto& kv) { return kv.first == key; };
    if (auto it = std::find_if(vars.begin(), vars.end(), same); it != vars.end()) {
      it->second = std::move(value);
    } else {
      vars.emplace_back(std::string(key), std::move(value));
    }
  }
  return vars;
}

void MergeDotEnv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad() || (in.fail() && !in.eof())) return;
  auto vars = ParseDotEnv(buf.str());
  if (!vars) return;
  for (const auto& [key, value] : *vars) {
    // overwrite = 0: a variable the environment holds, even empty, keeps its value.
    ::setenv(key.c_str(), value.c_str(), 0);
  }
}

Lookup EnvironmentLookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::size_t DefaultWorkers() { return http::kRequestsPerCPU * UsableCPUs(); }

// Half the CPUs, rounded up. A thread that serves more connections finds
// more work each time it looks and sleeps less often between requests, and
// a thread's sleep and wake-up cost more than most of a request; the CPUs
// left over run bcrypt and, often, the stores.
std::size_t DefaultIOThreads() { return (UsableCPUs() + 1) / 2; }

Result<Conf> Read(const Lookup& lookup) {
  Reader r(lookup);
  Conf c;

  c.Server.Addr = r.Text("SERVER_ADDR", ":8080");
  c.Server.FrontendURL = r.Required("FRONTEND_URL");
  if (auto proxies = r.Value("TRUSTED_PROXIES")) {
    auto parsed = http::TrustedProxies::Parse(*proxies);
    if (parsed) {
      c.Server.TrustedProxies = std::move(*parsed);
    } else {
      r.ParseProblem("TrustedProxies", "IP address or CIDR list", ErrorText(parsed.error()));
    }
  }
  if (auto bits = r.Value("RATE_LIMIT_IPV6_PREFIX")) {
    int value = 0;
    auto [ptr, ec] = std::from_chars(bits->data(), bits->data() + bits->size(), value);
    if (ec != std::errc{} || ptr != bits->data() + bits->size() || value < 1 || value > 128) {
      r.ParseProblem("RateLimitIPv6Prefix", "int", "must be a whole number from 1 to 128");
    } else {
      c.Server.RateLimitIPv6Prefix = value;
    }
  }
  c.Server.Workers = DefaultWorkers();
  if (auto workers = r.Value("SERVER_WORKERS")) {
    auto parsed = parseThreadCount(*workers, "worker count");
    if (parsed) {
      c.Server.Workers = *parsed;
    } else {
      r.ParseProblem("Workers", "uint", ErrorText(parsed.error()));
    }
  }
  c.Server.IOThreads = DefaultIOThreads();
  if (auto threads = r.Value("SERVER_IO_THREADS")) {
    auto parsed = parseThreadCount(*threads, "I/O thread count");
    if (parsed) {
      c.Server.IOThreads = *parsed;
    } else {
      r.ParseProblem("IOThreads", "uint", ErrorText(parsed.error()));
    }
  }
  c.Server.QueueLimit = 16 * c.Server.Workers;
  if (auto limit = r.Value("SERVER_QUEUE_LIMIT")) {
    auto parsed = parseThreadCount(*limit, "queue limit");
    if (parsed) {
      c.Server.QueueLimit = *parsed;
    } else {
      r.ParseProblem("QueueLimit", "uint", ErrorText(parsed.error()));
    }
  }
  c.Server.RequestTimeout = std::chrono::seconds(10);
  if (auto timeout = r.Value("REQUEST_TIMEOUT")) {
    auto parsed = ParseDuration(*timeout);
    if (!parsed) {
      r.ParseProblem("RequestTimeout", "duration", "unable to parse duration: " + ErrorText(parsed.error()));
    } else if (parsed->count() <= 0) {
      r.ParseProblem("RequestTimeout", "duration", "must be positive");
    } else {
      c.Server.RequestTimeout = *parsed;
    }
  }
  c.Server.FirstByteTimeout =
      r.PositiveDuration("SERVER_FIRST_BYTE_TIMEOUT", "FirstByteTimeout", std::chrono::seconds(10));
  c.Server.ShutdownTimeout = r.NonNegativeDuration("SHUTDOWN_TIMEOUT", "ShutdownTimeout", std::chrono::seconds(15));
  c.Server.OpsAddr = r.Text("OPS_ADDR", "127.0.0.1:9464");
  if (c.Server.OpsAddr == "off") c.Server.OpsAddr.clear();

  c.Server.ClientAuthCacheTTL =
      r.NonNegativeDuration("CLIENT_AUTH_CACHE_TTL", "ClientAuthCacheTTL", std::chrono::minutes(5));
  c.Server.JanitorInterval = r.NonNegativeDuration("JANITOR_INTERVAL", "JanitorInterval", std::chrono::minutes(1));

  c.Postgres.URL = r.Required("POSTGRES_URL");
  c.Postgres.MigrationFilePath = r.Required("POSTGRES_MIGRATION_FILE_PATH");
  if (auto timeout = r.Value("POSTGRES_MIGRATION_LOCK_TIMEOUT")) {
    auto parsed = ParseDuration(*timeout);
    if (!parsed) {
      r.ParseProblem("MigrationLockTimeout", "duration", "unable to parse duration: " + ErrorText(parsed.error()));
    } else if (*parsed < std::chrono::milliseconds(1)) {
      r.ParseProblem("MigrationLockTimeout", "duration", "must be at least 1ms");
    } else {
      c.Postgres.MigrationLockTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
    }
  }

  c.Redis.URL = r.Required("REDIS_URL");

  c.Client.ID = r.Required("CLIENT_ID");
  c.Client.Secret = r.Required("CLIENT_SECRET");
  c.Client.Name = r.Text("CLIENT_NAME", "Basic Client");
  c.Client.RedirectURIs = r.ListOf("CLIENT_REDIRECT_URIS", nullptr);
  c.Client.GrantTypes = r.ListOf("CLIENT_GRANT_TYPES", "refresh_token");
  c.Client.Scopes = r.ListOf("CLIENT_SCOPES", kDefaultScopes);

  c.JWT.Secret = r.Required("JWT_SECRET");
  c.JWT.TTL = std::chrono::hours(24);
  if (auto ttl = r.Value("JWT_TTL")) {
    auto parsed = ParseDuration(*ttl);
    if (parsed) {
      c.JWT.TTL = *parsed;
    } else {
      r.ParseProblem("TTL", "duration", "unable to parse duration: " + ErrorText(parsed.error()));
    }
  }

  c.OAuth.RefreshReuseGrace =
      r.NonNegativeDuration("REFRESH_REUSE_GRACE", "RefreshReuseGrace", std::chrono::nanoseconds(0));
  c.OAuth.IssuerURL = r.Text("ISSUER_URL", "");
  if (!c.OAuth.IssuerURL.empty()) {
    // Clients compare the issuer as a text and build on it: it is one
    // address of the service's own, with nothing a query or fragment adds.
    std::string problem = WebAddressProblem(c.OAuth.IssuerURL);
    if (problem.empty() && c.OAuth.IssuerURL.find('?') != std::string::npos) problem = "has a query";
    if (!problem.empty()) r.ParseProblem("IssuerURL", "URL", "\"" + c.OAuth.IssuerURL + "\" " + problem);
  }

  c.OAuth.DeviceCodeTTL = r.PositiveDuration("DEVICE_CODE_TTL", "DeviceCodeTTL", std::chrono::minutes(10));
  c.OAuth.DynamicRegistration = r.Text("DYNAMIC_REGISTRATION", "off");
  if (c.OAuth.DynamicRegistration != "off" && c.OAuth.DynamicRegistration != "token" &&
      c.OAuth.DynamicRegistration != "open") {
    r.ParseProblem("DynamicRegistration", "mode",
                   "\"" + c.OAuth.DynamicRegistration + "\" is not one of off, token, open");
  } else if (c.OAuth.DynamicRegistration != "off" && c.OAuth.IssuerURL.empty()) {
    r.Problem("DYNAMIC_REGISTRATION " + c.OAuth.DynamicRegistration + " needs ISSUER_URL");
  }

  // Signing keys exist only with an issuer; then their private parts need
  // the key that seals them.
  if (auto kek = r.Value("KEY_ENCRYPTION_KEY")) {
    c.OIDC.KeyEncryptionKey = *kek;
    if (auto box = SecretBox::FromBase64(*kek); !box) {
      r.ParseProblem("KeyEncryptionKey", "base64", ErrorText(box.error()));
    }
  } else if (!c.OAuth.IssuerURL.empty()) {
    r.Problem("environment variable \"KEY_ENCRYPTION_KEY\" is required when ISSUER_URL is set");
  }
  c.OIDC.SigningKeyPublishAhead =
      r.NonNegativeDuration("SIGNING_KEY_PUBLISH_AHEAD", "SigningKeyPublishAhead", std::chrono::hours(24));
  c.OIDC.SigningKeyRotation = r.PositiveDuration("SIGNING_KEY_ROTATION", "SigningKeyRotation", std::chrono::hours(720));
  c.OIDC.IDTokenTTL = r.PositiveDuration("ID_TOKEN_TTL", "IDTokenTTL", std::chrono::hours(1));

  c.SSO.SessionTTL = r.PositiveDuration("SSO_SESSION_TTL", "SessionTTL", std::chrono::hours(24 * 7));
  c.SSO.IdleTimeout = r.PositiveDuration("SSO_IDLE_TIMEOUT", "IdleTimeout", std::chrono::hours(24));
  c.Mail.SMTPURL = r.Text("SMTP_URL", "");
  c.Mail.From = r.Text("MAIL_FROM", "");
  c.Mail.CAFile = r.Text("SMTP_CA_FILE", "");
  if (!c.Mail.SMTPURL.empty()) {
    // The address is named without its password.
    if (auto smtp = ParseSMTPURL(c.Mail.SMTPURL); !smtp) r.ParseProblem("SMTPURL", "URL", ErrorText(smtp.error()));
    if (c.Mail.From.empty()) r.Problem("environment variable \"MAIL_FROM\" is required when SMTP_URL is set");
    if (c.OIDC.KeyEncryptionKey.empty()) {
      r.Problem("environment variable \"KEY_ENCRYPTION_KEY\" is required when SMTP_URL is set");
    }
  }
  if (!c.Mail.From.empty()) {
    const std::string_view from = c.Mail.From;
    if (from.find_first_of("\r\n") != std::string_view::npos || from.find('@') == std::string_view::npos) {
      r.ParseProblem("From", "mailbox", "\"" + c.Mail.From + "\" is not an address or \"Name <address>\"");
    }
  }
  c.Mail.PasswordResetTTL = r.PositiveDuration("PASSWORD_RESET_TTL", "PasswordResetTTL", std::chrono::minutes(30));
  c.Mail.EmailVerifyTTL = r.PositiveDuration("EMAIL_VERIFY_TTL", "EmailVerifyTTL", std::chrono::hours(48));
  readSecondFactor(r, c);

  TRY_ERR(r.Failure());
  return c;
}

Result<Conf> New() {
  MergeDotEnv(".env");
  return Read(EnvironmentLookup());
}

}  // namespace latchkey::config
