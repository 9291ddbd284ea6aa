/*
 * Builds a MIME mail and hands it to an SMTP server through libcurl, and converts mails to and
 * from JSON. Send checks the recipient first, then sets up the connection, the envelope, the
 * headers and the two body parts on one handle, and performs the transfer at the end. The helpers
 * above it prepare text for the wire: line endings, encoded header words, the date and the sender.
 * Each Send call has its own handle; the library's global setup runs once, from the Mailer
 * constructor.
 */
#include "services/mailer.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "services/outbox.h"
#include "util/uuid.h"

namespace latchkey::services {
namespace {

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes takes 4 characters, so 45 bytes give 60 and 1 byte gives 4.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Mail lines end in CRLF; the encoder then keeps them as lines.
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A line feed that already follows a carriage return is left alone, so "a\r\nb" does not gain
    // a second one.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

bool printableASCII(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch > 0x7e) return false;
  }
  return true;
}

// Date as RFC 5322 writes it, in UTC.
std::string mailDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so concurrent sends share no buffer.
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Only an address that cannot break out of its header or its SMTP command.
bool safeAddress(std::string_view addr) {
  if (addr.empty() || addr.find('@') == std::string_view::npos) return false;
  for (unsigned char ch : addr) {
    // The first test covers the space and all control characters, CR and LF among them. Bytes from
    // 0x80 up pass, so UTF-8 addresses are accepted.
    if (ch <= 0x20 || ch == 0x7f || ch == '<' || ch == '>' || ch == ',' || ch == '"' || ch == '\\') return false;
  }
  return true;
}

// "Name <addr>" with the name encoded where it needs to be.
std::string fromHeader(std::string_view mailbox) {
  const auto open = mailbox.rfind('<');
  if (open == std::string_view::npos) return std::string(mailbox);
  std::string_view name = mailbox.substr(0, open);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.empty()) return "<" + std::string(MailboxAddress(mailbox)) + ">";
  return EncodeHeaderText(name) + " <" + std::string(MailboxAddress(mailbox)) + ">";
}

void initCurl() {
  // Threads that arrive while the first call is still running wait in call_once until it has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

std::string EncodeMail(const MailMessage& m) {
  return boost::json::serialize(
      boost::json::object{{"to", m.To}, {"subject", m.Subject}, {"text", m.Text}, {"html", m.HTML}});
}

// All four members must be present and be strings, otherwise there is no mail at all; additional
// members are ignored. The keys must stay the same as in EncodeMail, or mails already stored no
// longer decode.
std::optional<MailMessage> DecodeMail(std::string_view json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  MailMessage m;
  for (auto [key, field] : {std::pair{"to", &m.To}, {"subject", &m.Subject}, {"text", &m.Text}, {"html", &m.HTML}}) {
    const auto* s = o.if_contains(key);
    if (s == nullptr || !s->is_string()) return std::nullopt;
    *field = std::string(s->get_string());
  }
  return m;
}

std::string EncodeHeaderText(std::string_view utf8) {
  // CR and LF are not printable, so a value with a line break gets encoded and cannot start a new
  // header line.
  if (printableASCII(utf8)) return std::string(utf8);
  // Each word holds at most 45 bytes (60 base64 characters, 72 with its
  // frame), cut only between characters.
  std::string out;
  while (!utf8.empty()) {
    // If byte 45 continues a character, the cut moves back to its first byte: a two-byte character
    // at 44 and 45 makes this word 44 bytes long.
    std::size_t n = std::min<std::size_t>(45, utf8.size());
    while (n < utf8.size() && n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    // A line break followed by a space continues the header. Readers drop that white space between
    // two encoded words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(utf8.substr(0, n)) + "?=";
    utf8.remove_prefix(n);
  }
  return out;
}

// The result is a view into mailbox and lives only as long as the caller's text.
std::string_view MailboxAddress(std::string_view mailbox) {
  const auto open = mailbox.rfind('<');
  const auto close = mailbox.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return mailbox;
  return mailbox.substr(open + 1, close - open - 1);
}

Mailer::Mailer(MailerOptions options) : options_(std::move(options)) { initCurl(); }

Error Mailer::Send(const MailMessage& m) const {
  if (!safeAddress(m.To)) return Wrap("the recipient cannot be written into a mail: ", ErrUndeliverable);
  const std::string from_addr(MailboxAddress(options_.from));
  const auto at = from_addr.rfind('@');
  const std::string domain = at == std::string::npos ? "localhost" : from_addr.substr(at + 1);

  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return NewError("mail: the mail library did not start");
  CURL* c = curl.get();
  // Starts out empty, so that after a failure an untouched buffer can be told from one with a
  // message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, options_.server.URL.c_str());
  if (!options_.server.User.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, options_.server.User.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, options_.server.Password.c_str());
  }
  // CURLUSESSL_ALL makes the transfer fail when the server does not upgrade to TLS, instead of
  // going on in plain text.
  if (options_.server.URL.starts_with("smtp://") && options_.server.RequireSTARTTLS) {
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.timeout.count()));
  // This limit covers the whole transfer, connecting included, so the two timeouts do not add up.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options_.timeout.count()));

  const std::string envelope_from = "<" + from_addr + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelope_from.c_str());
  const std::string rcpt = "<" + m.To + ">";
  // libcurl keeps only the pointer to this list, as it does for the headers below, so both must
  // live until the transfer is over.
  std::unique_ptr<curl_slist, CurlCleanup> recipients(curl_slist_append(nullptr, rcpt.c_str()));
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());

  const std::string lines[] = {
      "Date: " + mailDate(),
      "From: " + fromHeader(options_.from),
      "To: <" + m.To + ">",
      "Subject: " + EncodeHeaderText(m.Subject),
      "Message-ID: <" + ToString(NewUUID()) + "@" + domain + ">",
  };
  curl_slist* raw_headers = nullptr;
  for (const auto& line : lines) raw_headers = curl_slist_append(raw_headers, line.c_str());
  std::unique_ptr<curl_slist, CurlCleanup> headers(raw_headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, CurlCleanup> mime(curl_mime_init(c));
  curl_mime* alt = curl_mime_init(c);
  const std::string text = crlf(m.Text), html = crlf(m.HTML);
  // The order matters: in multipart/alternative the later part is the preferred one, so the HTML
  // comes after the plain text.
  for (auto [body, type] : {std::pair{&text, "text/plain; charset=utf-8"}, {&html, "text/html; charset=utf-8"}}) {
    curl_mimepart* part = curl_mime_addpart(alt);
    curl_mime_data(part, body->data(), body->size());
    curl_mime_type(part, type);
    curl_mime_encoder(part, "quoted-printable");
  }
  curl_mimepart* part = curl_mime_addpart(mime.get());
  curl_mime_subparts(part, alt);  // the part owns alt from here
  curl_mime_type(part, "multipart/alternative");
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());

  const CURLcode res = curl_easy_perform(c);
  if (res == CURLE_OK) return Ok();
  // The buffer holds the detailed message when libcurl wrote one; otherwise the general text for
  // the result code is used.
  std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(res);
  return NewError("mail: " + why);
}

}  // namespace latchkey::services
