#pragma once
// One relayed WebSocket connection, from the opening handshake to its teardown.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "util/connection_limiter.hpp"

namespace quorvel::proxy {

// Serves the client on `socket`, on the socket's io_context, which one thread runs: answers the
// opening handshake and, once it is accepted, relays between the client and `target` until either
// side ends. The connection keeps `place` until it is closed.
void startConnection(boost::asio::ip::tcp::socket socket, const boost::asio::ip::udp::endpoint& target,
                     util::ConnectionLimiter::Ticket place);

}  // namespace quorvel::proxy
