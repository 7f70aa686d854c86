#include "proxy/server.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/address.hpp"
#include "proxy/connection.hpp"
#include "util/log.hpp"

namespace quorvel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kLastAcceptRetry = std::chrono::seconds(1);

// Failures of a single accept that say nothing about the listener: running out of descriptors or
// memory for a moment, or a client that gave up before it was accepted.
bool isTemporary(const error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory ||
         error == errc::connection_aborted || error == errc::interrupted ||
         error == errc::operation_would_block || error == errc::protocol_error;
}

// Opens, binds and listens on `endpoint`; an IPv6 wildcard also takes IPv4 clients.
error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (error) return error;
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), error);
  }
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

// Where to listen for `host`: every local address for an empty host (IPv6 with IPv4 beside it
// where the host has IPv6), else the host's addresses, IPv4 first.
Result<std::vector<tcp::endpoint>> listenEndpoints(asio::io_context& io, const HostPort& address) {
  error_code error;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(address.host.empty() ? "::" : address.host, address.port,
                                        tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return fail("{}", error.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  std::stable_partition(endpoints.begin(), endpoints.end(),
                        [](const tcp::endpoint& e) { return e.address().is_v4(); });
  if (address.host.empty()) endpoints.emplace_back(asio::ip::address_v4::any(), endpoints.front().port());
  return endpoints;
}

asio::awaitable<void> acceptClients(tcp::acceptor& acceptor, std::vector<asio::io_context*> contexts,
                                    asio::ip::udp::endpoint target, std::function<void(Error)> onFailure) {
  auto retryIn = kFirstAcceptRetry;
  std::size_t next = 0;
  for (;;) {
    error_code error;
    tcp::socket socket(*contexts[next]);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
    if (error && isTemporary(error)) {
      log::info("proxy accept error: {}; retrying in {}ms", error.message(), retryIn.count());
      asio::steady_timer pause(acceptor.get_executor(), retryIn);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      retryIn = std::min<std::chrono::milliseconds>(retryIn * 2, kLastAcceptRetry);
      continue;
    }
    if (error) {
      error_code ignored;
      const auto listening = acceptor.local_endpoint(ignored);
      onFailure(Error(fmt::format("accept tcp {}:{}: {}", listening.address().to_string(),
                                  listening.port(), error.message())));
      co_return;
    }
    retryIn = kFirstAcceptRetry;
    next = (next + 1) % contexts.size();
    // Every frame is one datagram that must leave at once; never hold it back for coalescing.
    socket.set_option(tcp::no_delay(true), error);
    startConnection(std::move(socket), target);
  }
}

}  // namespace

Server::Server(std::vector<asio::io_context*> contexts, Proxy proxy)
    : contexts_(std::move(contexts)), proxy_(std::move(proxy)), acceptor_(*contexts_.front()) {}

Result<tcp::endpoint> Server::listen() {
  auto address = splitHostPort(proxy_.Address);
  if (!address) return fail("listen tcp {}", address.error());
  auto endpoints = listenEndpoints(*contexts_.front(), *address);
  if (!endpoints) return fail("listen tcp {}: {}", proxy_.Address, endpoints.error());
  error_code error;
  for (const auto& endpoint : *endpoints) {
    error = openAcceptor(acceptor_, endpoint);
    if (!error) return acceptor_.local_endpoint();
  }
  return fail("listen tcp {}: {}", proxy_.Address, error.message());
}

void Server::serve(std::function<void(Error)> onFailure) {
  asio::co_spawn(*contexts_.front(), acceptClients(acceptor_, contexts_, proxy_.ToAddress, std::move(onFailure)),
                 asio::detached);
}

}  // namespace quorvel::proxy
