/*
 * Opens a listening socket, feeds accepted connections to plain HTTP or TLS handling, and runs the
 * event loop on a pool of threads. Serve blocks in runPool for the life of the server, and
 * connections are started from the accept loop's callback meanwhile. When accepting fails, the
 * callback stores the reason in failure and stops the loop, so runPool returns and Serve passes
 * the reason on. The objects shared by these callbacks are locals of Serve, captured by reference.
 */
#include "http/server.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "acme/manager.hpp"
#include "http/http1_connection.hpp"
#include "http/tls_listener.hpp"
#include "util/accept_loop.hpp"
#include "util/log.hpp"
#include "util/sockets.hpp"
#include "util/thread_guard.hpp"
#include "util/thread_start.hpp"

namespace quorvel::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// All local addresses: IPv6 and IPv4 on one socket where the host has IPv6, IPv4 alone otherwise.
Result<tcp::acceptor> openListener(asio::io_context& io, uint16_t port) {
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  for (tcp protocol : {tcp::v6(), tcp::v4()}) {
    error = util::Listen(acceptor, tcp::endpoint(protocol, port));
    // Only a missing address family leads to the next protocol. Success ends the loop, and so does
    // any other error, such as a port in use, which is then reported instead of being hidden by an
    // IPv4 attempt.
    if (error != asio::error::address_family_not_supported) break;
  }
  if (error) return fail("listen tcp 0.0.0.0:{}: {}", port, error.message());
  return acceptor;
}

std::string listenerAddress(const tcp::endpoint& endpoint) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port, as in
  // "[::]:8080".
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

using Serve = std::function<void(tcp::socket, util::ConnectionLimiter::Ticket)>;

// Each connection gets a strand of its own: its timers and its I/O never run at once. A listener
// that fails stops the server, with the reason in `failure`.
util::AcceptLoop acceptLoop(asio::io_context& io, tcp::acceptor& acceptor,
                            util::DescriptorShare descriptors, Error& failure, Serve serve) {
  return util::AcceptLoop(
      "web server", acceptor, util::CapsForDescriptorLimit(descriptors),
      {.executorForNext = [&io]() -> asio::any_io_executor { return asio::make_strand(io); },
       .serve = std::move(serve),
       .failed = [&io, &failure](const boost::system::error_code& error) {
         // Stored before the stop, because Serve reads failure once runPool has returned.
         failure = Error(fmt::format("accept: {}", error.message()), error.value());
         io.stop();
       }});
}

Status runPool(asio::io_context& io) {
  // Handlers may wait on the interface object's lock, so a few threads keep the server answering.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 4u, 16u);
  return util::RunOnThreads(
      threads, "a web server thread", [&io](unsigned) { util::RunIoContext(io, "web server"); },
      [&io] { io.stop(); });
}

// Reads the address back from the open socket, so with port 0 the notice shows the port the system
// picked.
void printStartNotice(std::string_view scheme, const tcp::acceptor& acceptor) {
  std::fputs(fmt::format("⇨ {} server started on {}\n", scheme,
                         listenerAddress(acceptor.local_endpoint()))
                 .c_str(),
             stdout);
  std::fflush(stdout);
}

}  // namespace

Status Serve(const ServerOptions& options, const Responder& respond) {
  // Must come before the cast to uint16_t, which would wrap 65536 to 0 and so listen on an
  // arbitrary port.
  if (options.port < 0 || options.port > 65535)
    return fail("listen tcp 0.0.0.0:{}: invalid port", options.port);

  // The initial text is what Serve returns if the pool ends without an accept error.
  Error failure("web server stopped");
  // Declared ahead of the acceptor and the accept loop, which are built on it, so it is destroyed
  // after them.
  asio::io_context io;
  auto acceptor = openListener(io, static_cast<uint16_t>(options.port));
  if (!acceptor) return fail(acceptor.error());

  if (!options.acme) {
    printStartNotice("http", *acceptor);
    auto accepting = acceptLoop(io, *acceptor, options.descriptors, failure,
                                [&](tcp::socket socket, util::ConnectionLimiter::Ticket place) {
      startHttp1Connection(std::move(socket), respond, options.limits, std::move(place));
    });
    accepting.start();
    // An error of the pool itself takes precedence over failure.
    if (auto ran = runPool(io); !ran) return ran;
    return fail(failure);
  }

  // Declared before tls, which is constructed with it, so that it is destroyed later.
  acme::CertificateManager certificates({.host = options.acme->host,
                                         .directoryUrl = acme::DirectoryUrlFromEnvironment(),
                                         .cacheDirectory = options.acme->certificateCache,
                                         .limits = {}});
  TlsAcceptor tls(certificates, respond, options.limits);
  printStartNotice("https", *acceptor);
  auto accepting = acceptLoop(io, *acceptor, options.descriptors, failure,
                              [&](tcp::socket socket, util::ConnectionLimiter::Ticket place) {
    tls.start(std::move(socket), std::move(place));
  });
  accepting.start();
  if (auto ran = runPool(io); !ran) return ran;
  return fail(failure);
}

}  // namespace quorvel::http
