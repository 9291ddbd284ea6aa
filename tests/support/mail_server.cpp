#include "support/mail_server.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/run_binary.h"
#include "support/sockets.h"

namespace latchkey::testing {
namespace {

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret pass";

// The standard library's own MIME reader decodes what the tests compare.
constexpr const char* kDecodeScript =
    "import email,email.policy,sys\n"
    "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
    "d=sys.argv[2]\n"
    "def w(n,t): open(d+'/'+n,'w',encoding='utf-8').write(t)\n"
    "w('headers',''.join('%s: %s\\n'%(k,v) for k,v in m.items()))\n"
    "w('subject',str(m['Subject']))\n"
    "for n in ('plain','html'):\n"
    "  p=m.get_body(preferencelist=(n,))\n"
    "  w(n,p.get_content() if p else '')\n";

}  // namespace

TestMailServer::TestMailServer(Mode mode) : dir_("mailserver"), mode_(mode) {
  std::filesystem::create_directory(dir_ / "spool");
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
      (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make the test certificate";
  port_ = FreeLoopbackPort();
  Start();
}

TestMailServer::~TestMailServer() { Stop(); }

std::string TestMailServer::URL() const {
  const std::string port = std::to_string(port_);
  if (mode_ == Mode::kPlain) return "smtp://127.0.0.1:" + port;
  return std::string(mode_ == Mode::kImplicitTLS ? "smtps" : "smtp") + "://" + kUser +
         ":s3cret%20pass@127.0.0.1:" + port;
}

std::string TestMailServer::SpoolDir() const { return (dir_ / "spool").string(); }

std::string TestMailServer::CAFile() const { return (dir_ / "cert.pem").string(); }

void TestMailServer::Stop() { child_.reset(); }

void TestMailServer::Start() {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(LATCHKEY_SOURCE_DIR) + "/tests/support/smtp_server.py",
                                   std::to_string(port_),
                                   (dir_ / "cert.pem").string(),
                                   (dir_ / "key.pem").string(),
                                   kUser,
                                   kPassword,
                                   (dir_ / "spool").string()};
  if (mode_ == Mode::kImplicitTLS) argv.emplace_back("--implicit-tls");
  if (mode_ == Mode::kPlain) argv.emplace_back("--plain");
  const auto log = dir_ / "server.log";
  child_ = std::make_unique<Child>(argv, InheritedEnv(), dir_.path(), log);
  for (int i = 0; i < 300; ++i) {
    if (ReadFile(log).find("ready") != std::string::npos) return;
    if (!child_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the mail server did not start: " << ReadFile(log);
}

std::vector<std::string> TestMailServer::Messages() const {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "spool")) {
    if (e.path().extension() == ".eml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(ReadFile(f));
  return out;
}

std::vector<std::string> TestMailServer::WaitForMessages(std::size_t n, std::chrono::seconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto messages = Messages();
    if (messages.size() >= n || std::chrono::steady_clock::now() > until) return messages;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

DeliveredMail ParseDeliveredMail(const std::string& raw) {
  ScratchDir dir("maildecode");
  const auto in = dir / "in.eml";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fwrite(raw.data(), 1, raw.size(), f);
    std::fclose(f);
  }
  Child decode({"/usr/bin/python3", "-c", kDecodeScript, in.string(), dir.string()}, InheritedEnv(), dir.path(),
               dir / "log");
  EXPECT_EQ(decode.Wait(std::chrono::seconds(30)), 0) << decode.Log();
  return {ReadFile(dir / "headers"), ReadFile(dir / "subject"), ReadFile(dir / "plain"), ReadFile(dir / "html")};
}

std::string HeaderOf(const std::string& headers, const std::string& name) {
  const std::string key = name + ": ";
  std::size_t at = 0;
  while (at < headers.size()) {
    const auto end = headers.find('\n', at);
    const std::string line = headers.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.size() >= key.size() && strncasecmp(line.c_str(), key.c_str(), key.size()) == 0) {
      return line.substr(key.size());
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

std::string LinkIn(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  const auto end = text.find_first_of(" \t\r\n\"'<>", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace latchkey::testing
