#pragma once
// The WebSocket relay: clients whose networks block UDP send their WireGuard datagrams inside a
// WebSocket connection; the relay hands them to the local WireGuard port over a UDP socket of the
// connection's own and carries the answers back.

#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "util/error.hpp"

namespace quorvel::proxy {

struct Proxy {
  // TCP listen address as host:port; an empty host means every local address.
  std::string Address;
  // The WireGuard port on the loopback address.
  boost::asio::ip::udp::endpoint ToAddress;

  // Serves WebSocket clients on Address until the listener fails, and gives that failure.
  // Blocks the calling thread.
  Status Start() const;
};

// Makes the relay for the listen address `address` and the local WireGuard port `port`.
Result<Proxy> New(std::string_view address, int port);

}  // namespace quorvel::proxy
