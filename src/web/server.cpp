/*
 * Opens the listening socket and hands each accepted connection to plain HTTP/1 or to TLS, as
 * config.AutoSSL decides. Serve keeps the app, the limits, the io_context and the listener on its
 * own stack and blocks in runPool, so the references its callbacks hold stay valid while the pool
 * runs. The first accept must be queued before runPool, because io.run returns as soon as no work
 * is left; after that the listener rearms itself.
 */
#include "web/server.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "acme/manager.hpp"
#include "util/key.hpp"
#include "util/log.hpp"
#include "util/program_directory.hpp"
#include "web/app.hpp"
#include "web/http1_connection.hpp"
#include "web/tls_listener.hpp"

namespace quorvel::web {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// All local addresses: IPv6 and IPv4 on one socket where the host has IPv6, IPv4 alone otherwise.
Result<tcp::acceptor> openListener(asio::io_context& io, uint16_t port) {
  boost::system::error_code error;
  tcp::acceptor acceptor(io);
  // IPv4 is tried only if the IPv6 socket cannot be opened or its bind reports an unsupported
  // family. Any other bind error, such as a port in use, ends the attempt at once.
  for (tcp protocol : {tcp::v6(), tcp::v4()}) {
    if (acceptor.is_open()) acceptor.close();
    acceptor.open(protocol, error);
    if (error) continue;
    // This has to precede bind. The next call overwrites error, so a failed option does not stop
    // the listener; open, bind and listen decide.
    if (protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), error);
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    acceptor.bind(tcp::endpoint(protocol, port), error);
    if (error == asio::error::address_family_not_supported) continue;
    if (error) return fail("listen tcp 0.0.0.0:{}: {}", port, error.message());
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return fail("listen tcp 0.0.0.0:{}: {}", port, error.message());
    return acceptor;
  }
  return fail("listen tcp 0.0.0.0:{}: {}", port, error.message());
}

std::string listenerAddress(const tcp::endpoint& endpoint) {
  // Brackets keep the colons of an IPv6 address apart from the port, as in "[::]:80".
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Accept loop over one socket. Pending callbacks hold a raw this, so the object must stay in place
// until the io_context has stopped running.
class Listener {
 public:
  using Serve = std::function<void(tcp::socket)>;

  Listener(tcp::acceptor acceptor, Serve serve)
      : acceptor_(std::move(acceptor)),
        retryTimer_(acceptor_.get_executor()),
        serve_(std::move(serve)) {}

  // Each connection gets a strand of its own: its timers and its I/O never run at once.
  void accept() {
    // The handler shares ownership because async_accept fills the socket after this function has
    // returned.
    auto socket = std::make_shared<tcp::socket>(asio::make_strand(acceptor_.get_executor()));
    acceptor_.async_accept(*socket, [this, socket](boost::system::error_code error) {
      if (!error) {
        boost::system::error_code ignored;
        socket->set_option(tcp::no_delay(true), ignored);
        // The next accept is queued only once serve_ returns, so a serve_ that blocks would hold
        // up new connections.
        serve_(std::move(*socket));
        return accept();
      }
      // Running out of descriptors or memory is passing: wait a little and go on accepting.
      log::error("web server: accept failed: {}", error.message());
      retryTimer_.expires_after(std::chrono::milliseconds(100));
      retryTimer_.async_wait([this](boost::system::error_code) { accept(); });
    });
  }

 private:
  tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  Serve serve_;
};

void runPool(asio::io_context& io) {
  // Handlers may wait on the interface object's lock, so a few threads keep the server answering.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 4u, 16u);
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread runs io as well.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : pool) thread.join();
}

void printStartNotice(std::string_view scheme, const tcp::acceptor& acceptor) {
  std::fputs(fmt::format("⇨ {} server started on {}\n", scheme,
                         listenerAddress(acceptor.local_endpoint()))
                 .c_str(),
             stdout);
  // When stdout is a pipe or a file it is buffered, and the notice would stay unseen while the
  // server runs.
  std::fflush(stdout);
}

}  // namespace

Status Serve(const config::Config& config, wg::PeerOperations& peers) {
  // Checked before the cast to uint16_t below, which would turn 65536 into 0.
  if (config.Port < 0 || config.Port > 65535)
    return fail("listen tcp 0.0.0.0:{}: invalid port", config.Port);

  // The 44 characters of a fresh random key sign the session cookies of this run only.
  const App app(config, peers, util::GenerateKey());
  const ConnectionLimits limits;
  asio::io_context io;
  auto acceptor = openListener(io, static_cast<uint16_t>(config.Port));
  if (!acceptor) return fail(acceptor.error());

  if (!config.AutoSSL) {
    // The notice reads the acceptor's endpoint, so it must come before the acceptor is moved into
    // the listener.
    printStartNotice("http", *acceptor);
    Listener listener(std::move(*acceptor), [&](tcp::socket socket) {
      startHttp1Connection(std::move(socket), app, limits);
    });
    listener.accept();
    runPool(io);
    // Getting here means io ran out of work, which is reported as a failure, since the server is
    // meant to keep running.
    return fail("web server stopped");
  }

  acme::CertificateManager certificates({.host = config.Host,
                                         .directoryUrl = acme::DirectoryUrlFromEnvironment(),
                                         .cacheDirectory = util::ProgramDirectory() + "cert",
                                         .limits = {}});
  TlsAcceptor tls(certificates, app, limits);
  printStartNotice("https", *acceptor);
  Listener listener(std::move(*acceptor), [&](tcp::socket socket) { tls.start(std::move(socket)); });
  listener.accept();
  runPool(io);
  return fail("web server stopped");
}

}  // namespace quorvel::web
