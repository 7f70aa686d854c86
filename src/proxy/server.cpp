#include "proxy/server.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "proxy/address.hpp"
#include "proxy/connection.hpp"
#include "util/sockets.hpp"

namespace quorvel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Each relayed client holds a TCP socket and a UDP socket; the web port takes half of the
// descriptors, the relay a quarter, the rest of the process the remainder.
constexpr util::DescriptorShare kDescriptorShare{.percent = 25, .descriptorsEach = 2};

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

}  // namespace

Server::Server(std::vector<asio::io_context*> contexts, Proxy proxy, std::optional<util::ConnectionCaps> caps)
    : contexts_(std::move(contexts)),
      proxy_(std::move(proxy)),
      acceptor_(*contexts_.front()),
      caps_(caps.value_or(util::CapsForDescriptorLimit(kDescriptorShare))) {}

Result<tcp::endpoint> Server::listen() {
  auto address = splitHostPort(proxy_.Address);
  if (!address) return fail("listen tcp {}", address.error());
  auto endpoints = listenEndpoints(*contexts_.front(), *address);
  if (!endpoints) return fail("listen tcp {}: {}", proxy_.Address, endpoints.error());
  error_code error;
  for (const auto& endpoint : *endpoints) {
    error = util::Listen(acceptor_, endpoint);
    if (!error) return acceptor_.local_endpoint();
  }
  return fail("listen tcp {}: {}", proxy_.Address, error.message());
}

void Server::serve(std::function<void(Error)> onFailure) {
  util::AcceptLoop::Handlers handlers{
      .executorForNext = [this]() -> asio::any_io_executor {
        next_ = (next_ + 1) % contexts_.size();
        return contexts_[next_]->get_executor();
      },
      .serve = [target = proxy_.ToAddress](tcp::socket socket, util::ConnectionLimiter::Ticket place) {
        startConnection(std::move(socket), target, std::move(place));
      },
      .failed = [this, onFailure = std::move(onFailure)](const error_code& error) {
        error_code ignored;
        const auto listening = acceptor_.local_endpoint(ignored);
        onFailure(Error(fmt::format("accept tcp {}:{}: {}", listening.address().to_string(), listening.port(),
                                    error.message())));
      },
  };
  accepting_.emplace("proxy", acceptor_, caps_, std::move(handlers));
  accepting_->start();
}

}  // namespace quorvel::proxy
