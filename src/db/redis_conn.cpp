#include "db/redis_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "util/coroutine.h"

namespace latchkey::db::internal {
namespace {

std::string errnoText(int err) { return std::system_category().message(err); }

std::string tlsErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A socket BIO that writes with MSG_NOSIGNAL: a peer that went away must turn
// into an error value, not a SIGPIPE that ends the process.
int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(bioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(bioFd(b), data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }

BIO_METHOD* noSigpipeSocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "latchkey redis socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

// What OpenSSL waits for after a call that could not go on.
Want sslWant(int err) { return err == SSL_ERROR_WANT_WRITE ? Want::kWrite : Want::kRead; }

// One command in the protocol's form, as hiredis's formatter makes it.
struct Formatted {
  std::unique_ptr<char, decltype(&redisFreeCommand)> data{nullptr, &redisFreeCommand};
  size_t size = 0;
  std::string_view View() const { return {data.get(), size}; }
};

Result<Formatted> format(const std::vector<std::string>& args) {
  // Commands carry a few arguments: their pointers fit on the stack.
  constexpr size_t kInline = 8;
  const char* inline_argv[kInline];
  size_t inline_lens[kInline];
  std::vector<const char*> heap_argv;
  std::vector<size_t> heap_lens;
  const char** argv = inline_argv;
  size_t* argvlen = inline_lens;
  if (args.size() > kInline) {
    heap_argv.resize(args.size());
    heap_lens.resize(args.size());
    argv = heap_argv.data();
    argvlen = heap_lens.data();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    argvlen[i] = args[i].size();
  }
  char* cmd = nullptr;
  int len = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv, argvlen);
  Formatted out;
  out.data.reset(cmd);
  if (len < 0 || cmd == nullptr) return Fail(NewError("redis: cannot format command"));
  out.size = static_cast<size_t>(len);
  return out;
}

}  // namespace

RedisReply ConvertReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(ConvertReply(r->element[i]));
      break;
    default:
      out.type = RedisReply::Type::kNil;
      break;
  }
  return out;
}

// ---------------------------------------------------------------- TLSContext

Result<std::shared_ptr<TLSContext>> TLSContext::Create(bool skip_verify) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail(NewError("tls: " + tlsErrorText()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!skip_verify) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      SSL_CTX_free(ctx);
      return Fail(NewError("tls: loading the system certificates: " + tlsErrorText()));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<TLSContext>(new TLSContext(ctx, skip_verify));
}

TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

// ---------------------------------------------------------------- RedisConn

struct RedisConn::State {
  int fd = -1;
  SSL* ssl = nullptr;
  redisReader* reader = nullptr;
  SocketWatch watch;
  std::string out;      // formatted commands not sent yet (the pipe)
  bool drained = true;  // the last read took all the socket held
};

RedisConn::RedisConn() : s_(std::make_unique<State>()) { s_->reader = redisReaderCreate(); }

RedisConn::~RedisConn() {
  // No TLS close_notify: it could block on a dead peer, and the server does
  // not need it to drop the connection.
  if (s_->ssl != nullptr) SSL_free(s_->ssl);
  s_->watch.Forget();  // before the socket closes
  if (s_->fd >= 0) ::close(s_->fd);
  if (s_->reader != nullptr) redisReaderFree(s_->reader);
}

Result<std::unique_ptr<RedisConn>> RedisConn::Dial(const RedisOptions& options, const std::shared_ptr<TLSContext>& tls,
                                                   Deadline deadline) {
  std::unique_ptr<RedisConn> conn(new RedisConn());
  if (conn->s_->reader == nullptr) return Fail(NewError("redis: out of memory"));
  TRY_ERR(conn->Connect(options, tls, deadline));

  std::vector<std::vector<std::string>> setup;
  if (!options.password.empty() || !options.username.empty()) {
    if (options.username.empty()) {
      setup.push_back({"AUTH", options.password});
    } else {
      setup.push_back({"AUTH", options.username, options.password});
    }
  }
  if (options.database != 0) setup.push_back({"SELECT", std::to_string(options.database)});
  if (!setup.empty()) {
    ASSIGN_OR_RETURN(auto replies, conn->RoundTrip(setup, deadline));
    for (size_t i = 0; i < replies.size(); ++i) {
      if (replies[i].type == RedisReply::Type::kError) {
        return Fail(NewError((setup[i][0] == "AUTH" ? "auth: " : "select database: ") + replies[i].str));
      }
    }
  }
  return conn;
}

Error RedisConn::Connect(const RedisOptions& options, const std::shared_ptr<TLSContext>& tls, Deadline deadline) {
  if (options.transport == RedisOptions::Transport::kUnix) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (options.path.empty() || options.path.size() >= sizeof(addr.sun_path)) {
      return NewError("dial unix " + options.path + ": invalid socket path");
    }
    std::memcpy(addr.sun_path, options.path.data(), options.path.size());
    s_->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s_->fd < 0) return NewError("dial unix " + options.path + ": " + errnoText(errno));
    int rc = ::connect(s_->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    if (rc != 0 && errno != EINPROGRESS) return NewError("dial unix " + options.path + ": " + errnoText(errno));
    if (rc != 0) {
      TRY_ERR(Wait(Want::kWrite, deadline));
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      ::getsockopt(s_->fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) return NewError("dial unix " + options.path + ": " + errnoText(soerr));
    }
    return Ok();
  }

  const std::string address = (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) +
                              ":" + std::to_string(options.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found); rc != 0) {
    return NewError("dial tcp " + address + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  Error last;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = NewError(errnoText(errno));
      continue;
    }
    s_->fd = fd;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int soerr = rc == 0 ? 0 : errno;
    if (soerr == EINPROGRESS) {
      Error err = Wait(Want::kWrite, deadline);
      s_->watch.Forget();  // a failed attempt's socket closes below
      if (err) return NewError("dial tcp " + address + ": " + ErrorText(err));
      socklen_t len = sizeof(soerr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    }
    if (soerr == 0) {
      last = Ok();
      break;
    }
    last = NewError(errnoText(soerr));
    ::close(fd);
    s_->fd = -1;
  }
  if (s_->fd < 0) return NewError("dial tcp " + address + ": " + (last ? ErrorText(last) : "no address"));

  int one = 1;
  ::setsockopt(s_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(s_->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));

  if (options.transport == RedisOptions::Transport::kTLS) {
    if (!tls) return NewError("tls: no TLS context");
    s_->ssl = SSL_new(tls->Get());
    if (s_->ssl == nullptr) return NewError("tls: " + tlsErrorText());
    // The pipe's output buffer grows and moves while a write waits.
    SSL_set_mode(s_->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    TRY_ERR(HandshakeTLS(options.host, tls->SkipVerify(), deadline));
  }
  return Ok();
}

Error RedisConn::HandshakeTLS(const std::string& host, bool skip_verify, Deadline deadline) {
  BIO* bio = BIO_new(noSigpipeSocketMethod());
  if (bio == nullptr) return NewError("tls: " + tlsErrorText());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(s_->fd)));
  SSL_set_bio(s_->ssl, bio, bio);  // the SSL object owns the BIO from here on

  const bool ip = isIPLiteral(host);
  if (!ip) SSL_set_tlsext_host_name(s_->ssl, host.c_str());
  if (!skip_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s_->ssl);
    int ok =
        ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (ok != 1) return NewError("tls: cannot set the expected server name");
  }

  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(s_->ssl);
    if (rc == 1) return Ok();
    int err = SSL_get_error(s_->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Error e = Wait(sslWant(err), deadline)) return Wrap("tls handshake: ", e);
      continue;
    }
    if (long verify = SSL_get_verify_result(s_->ssl); !skip_verify && verify != X509_V_OK) {
      ERR_clear_error();
      return NewError(std::string("tls handshake: certificate verification failed: ") +
                      X509_verify_cert_error_string(verify));
    }
    if (err == SSL_ERROR_SYSCALL) {
      return NewError(errno != 0 ? "tls handshake: " + errnoText(errno) : "tls handshake: connection closed by server");
    }
    return NewError("tls handshake: " + tlsErrorText());
  }
}

Error RedisConn::Wait(Want want, Deadline deadline) {
  int error = 0;
  switch (s_->watch.Wait(s_->fd, want, deadline, &error)) {
    case Readiness::kReady:
      return Ok();
    case Readiness::kTimedOut:
      return ErrIOTimeout;
    case Readiness::kFailed:
      break;
  }
  return NewError("poll: " + errnoText(error));
}
Error RedisConn::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (s_->ssl != nullptr) {
      ERR_clear_error();
      errno = 0;
      int n = SSL_write(s_->ssl, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(s_->ssl, n);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        if (Error e = Wait(sslWant(err), deadline)) return Wrap("write: ", e);
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && errno != 0) return NewError("write: " + errnoText(errno));
      return NewError("write: " + tlsErrorText());
    }
    ssize_t n = ::send(s_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = Wait(Want::kWrite, deadline)) return Wrap("write: ", e);
      continue;
    }
    return NewError("write: " + errnoText(errno));
  }
  return Ok();
}

Error RedisConn::Fill(std::optional<Deadline> deadline, bool wait_first) {
  char buf[16 * 1024];
  // A plain socket is read only once poll() says so: a read right after
  // the request would nearly always find nothing and cost a system call.
  // OpenSSL may hold decrypted data already, so TLS reads first.
  if (wait_first && s_->ssl == nullptr) {
    if (Error e = Wait(Want::kRead, *deadline)) return Wrap("read: ", e);
  }
  for (;;) {
    if (s_->ssl != nullptr) {
      ERR_clear_error();
      errno = 0;
      int n = SSL_read(s_->ssl, buf, sizeof(buf));
      if (n > 0) {
        redisReaderFeed(s_->reader, buf, static_cast<size_t>(n));
        return Ok();
      }
      int err = SSL_get_error(s_->ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!deadline) return Ok();
        if (Error e = Wait(sslWant(err), *deadline)) return Wrap("read: ", e);
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return NewError("read: connection closed by server");
      if (err == SSL_ERROR_SYSCALL) {
        return NewError(errno != 0 ? "read: " + errnoText(errno) : "read: connection closed by server");
      }
      return NewError("read: " + tlsErrorText());
    }
    ssize_t n = ::recv(s_->fd, buf, sizeof(buf), 0);
    if (n > 0) {
      redisReaderFeed(s_->reader, buf, static_cast<size_t>(n));
      // A read that filled the buffer may have left bytes behind, whose
      // edge went by: the next read must not wait for another first.
      s_->drained = static_cast<size_t>(n) < sizeof(buf);
      return Ok();
    }
    if (n == 0) return NewError("read: connection closed by server");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      s_->drained = true;
      if (!deadline) return Ok();
      if (Error e = Wait(Want::kRead, *deadline)) return Wrap("read: ", e);
      continue;
    }
    return NewError("read: " + errnoText(errno));
  }
}

Result<RedisReply> RedisConn::ReadReply(Deadline deadline, bool fresh) {
  for (;; fresh = false) {
    ASSIGN_OR_RETURN(auto reply, NextReply());
    if (reply) return std::move(*reply);
    TRY_ERR(Fill(deadline, fresh && s_->drained));
  }
}

Result<std::vector<RedisReply>> RedisConn::RoundTrip(std::span<const std::vector<std::string>> commands,
                                                     Deadline deadline) {
  // A single command goes out straight from hiredis's buffer; several are
  // joined so that they leave in one write.
  if (commands.size() == 1) {
    ASSIGN_OR_RETURN(Formatted single, format(commands.front()));
    TRY_ERR(WriteAll(single.View(), deadline));
  } else {
    std::string joined;
    for (const auto& args : commands) {
      ASSIGN_OR_RETURN(Formatted cmd, format(args));
      joined += cmd.View();
    }
    TRY_ERR(WriteAll(joined, deadline));
  }
  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    ASSIGN_OR_RETURN(auto reply, ReadReply(deadline, i == 0));
    replies.push_back(std::move(reply));
  }
  return replies;
}

Error RedisConn::Append(std::span<const std::vector<std::string>> commands) {
  // All or nothing: a command that cannot be formatted sends none of its
  // call's.
  const size_t before = s_->out.size();
  for (const auto& args : commands) {
    auto cmd = format(args);
    if (!cmd) {
      s_->out.resize(before);
      return cmd.error();
    }
    s_->out += cmd->View();
  }
  return Ok();
}

Error RedisConn::Flush() {
  size_t sent = 0;
  while (sent < s_->out.size()) {
    const std::string_view rest = std::string_view(s_->out).substr(sent);
    if (s_->ssl != nullptr) {
      ERR_clear_error();
      errno = 0;
      int n = SSL_write(s_->ssl, rest.data(), static_cast<int>(rest.size()));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(s_->ssl, n);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) break;
      s_->out.clear();
      if (err == SSL_ERROR_SYSCALL && errno != 0) return NewError("write: " + errnoText(errno));
      return NewError("write: " + tlsErrorText());
    }
    ssize_t n = ::send(s_->fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    s_->out.clear();
    return NewError("write: " + errnoText(errno));
  }
  s_->out.erase(0, sent);
  return Ok();
}

Error RedisConn::Pump(Deadline deadline) {
  TRY_ERR(Flush());
  if (s_->out.empty()) return Fill(deadline, /*wait_first=*/s_->drained);
  // The socket takes no more for now. Unless bytes that came before are
  // still to be read, wait until it takes more or has something to read.
  if (s_->drained) {
    if (Error e = Wait(Want::kReadOrWrite, deadline)) return Wrap("write: ", e);
    TRY_ERR(Flush());
  }
  return Fill(std::nullopt, /*wait_first=*/false);
}

Result<std::optional<RedisReply>> RedisConn::NextReply() {
  void* raw = nullptr;
  if (redisReaderGetReply(s_->reader, &raw) != REDIS_OK) {
    return Fail(NewError(std::string("protocol error: ") + s_->reader->errstr));
  }
  if (raw == nullptr) return std::optional<RedisReply>();
  std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(raw), &freeReplyObject);
  return std::optional<RedisReply>(ConvertReply(reply.get()));
}

bool RedisConn::LooksHealthy() {
  if (s_->reader->pos < s_->reader->len) return false;  // bytes beyond the replies we read
  if (Trusted()) return true;
  char byte = 0;
  ssize_t n = ::recv(s_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0 || s_->ssl == nullptr) return false;
  // TLS: the pending bytes may be records that carry no data (a TLS 1.3
  // session ticket); let OpenSSL consume them and see whether data remains.
  ERR_clear_error();
  int r = SSL_read(s_->ssl, &byte, 1);
  if (r > 0) return false;
  int err = SSL_get_error(s_->ssl, r);
  return err == SSL_ERROR_WANT_READ;
}

}  // namespace latchkey::db::internal
