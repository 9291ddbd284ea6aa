#include "http/server.h"

#include <exception>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "http/server_impl.h"

namespace latchkey::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using internal::LowerFirst;

}  // namespace

void Server::Impl::Accept() {
  auto context = NextContext();
  acceptor->async_accept(*context, [this, context](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || shared.stopped.load()) return;
    // A connection that the kernel accepted before a stop closed the
    // acceptor is served (its request, if it sends one at once, answered
    // with Connection: close); nothing more is accepted.
    if (shared.draining.load()) {
      if (!ec) internal::StartSession(std::move(socket), shared, context);
      return;
    }
    if (ec) {
      // Running out of descriptors or memory passes; any other failure ends
      // serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted || ec.value() == ENFILE) {
        auto timer = std::make_shared<asio::steady_timer>(*contexts.front(), std::chrono::milliseconds(50));
        timer->async_wait([this, timer](beast::error_code) { Accept(); });
        return;
      }
      Fail("accept tcp " + options.addr + ": " + LowerFirst(ec.message()));
      return;
    }
    internal::StartSession(std::move(socket), shared, context);
    Accept();
  });
}

Server::Server(ServerOptions options, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(options), router)) {}

Server::~Server() = default;

Error Server::Listen() {
  if (impl_->listening) return Ok();
  return impl_->Listen();
}

unsigned short Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Error Server::Serve() {
  if (!impl_->listening) return latchkey::Fail(NewError("serve: the server is not listening"));
  if (impl_->shared.stopped) return Ok();
  impl_->Accept();
  auto run = [this](asio::io_context& ioc) {
    try {
      ioc.run();
    } catch (const std::exception& e) {
      impl_->Fail(std::string("serve: ") + e.what());
    } catch (...) {
      impl_->Fail("serve: unknown failure");
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([&run, &ioc = *impl_->contexts[i]] { run(ioc); });
  }
  run(*impl_->contexts.front());
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  return impl_->failure;
}

std::uint64_t Server::Shed() const { return impl_->shared.shed.load(std::memory_order_relaxed); }
void Server::Shutdown() {
  Impl* impl = impl_.get();
  // The acceptor belongs to the first context's thread.
  asio::post(*impl->contexts.front(), [impl] {
    internal::Shared& shared = impl->shared;
    if (shared.draining.exchange(true)) return;
    beast::error_code ec;
    // Connections whose handshake has completed wait in the listen queue, and
    // closing the acceptor would reset them with the requests they may have
    // sent already: they are taken first and served like the others.
    impl->acceptor->non_blocking(true, ec);
    while (!ec) {
      auto context = impl->NextContext();
      tcp::socket socket(*context);
      impl->acceptor->accept(socket, ec);
      if (!ec) internal::StartSession(std::move(socket), shared, context);
    }
    impl->acceptor->close(ec);
    internal::CloseIdleSessions(shared);
    if (shared.open.load() == 0) impl->StopAll();
  });
}

void Server::Stop() {
  impl_->shared.stopped = true;
  impl_->StopAll();
}

std::size_t Server::OpenConnections() const { return impl_->shared.open.load(); }

Error ListenAndServe(ServerOptions options, const Router& router) {
  Server server(std::move(options), router);
  TRY_ERR(server.Listen());
  return server.Serve();
}

}  // namespace latchkey::http
