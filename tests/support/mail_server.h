// A real mail server for tests: Debian's aiosmtpd, run by the system
// python3, on a loopback port with STARTTLS (or TLS from the start) and AUTH
// required, with a certificate made for the test. Delivered messages are
// read back whole; Stop and Start again keep the port and the messages.
//
//   TestMailServer mail;
//   ... SMTP_URL = mail.URL(), SMTP_CA_FILE = mail.CAFile() ...
//   auto messages = mail.WaitForMessages(1);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/scratch_dir.h"

namespace latchkey::testing {

class TestMailServer {
 public:
  enum class Mode { kSTARTTLS, kImplicitTLS, kPlain /* neither TLS nor AUTH */ };
  explicit TestMailServer(Mode mode = Mode::kSTARTTLS);
  ~TestMailServer();

  // smtp://user:password@127.0.0.1:port (smtps:// with implicit TLS,
  // smtp://127.0.0.1:port when plain).
  std::string URL() const;
  std::string CAFile() const;
  int Port() const { return port_; }
  // The folder the delivered messages are written to (N.eml).
  std::string SpoolDir() const;
  void Stop();
  void Start();  // again, on the same port
  // The raw messages delivered so far, oldest first, each beginning with
  // X-Envelope-From and X-Envelope-To lines.
  std::vector<std::string> Messages() const;
  // Waits until at least n have arrived or the bound passes.
  std::vector<std::string> WaitForMessages(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) const;

 private:
  ScratchDir dir_;
  Mode mode_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// The decoded parts of a delivered message.
struct DeliveredMail {
  std::string headers;  // the top-level header block, unfolded
  std::string subject;  // decoded from its encoded words
  std::string text;     // the text/plain part, decoded
  std::string html;     // the text/html part, decoded
};
DeliveredMail ParseDeliveredMail(const std::string& raw);
// The header's value in an unfolded header block, or the empty text.
std::string HeaderOf(const std::string& headers, const std::string& name);
// The first address in text that starts with prefix, up to a blank, a quote
// or a line end.
std::string LinkIn(const std::string& text, const std::string& prefix);

}  // namespace latchkey::testing
