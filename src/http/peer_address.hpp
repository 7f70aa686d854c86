#pragma once
// The address a connection comes from, as connections are counted and requests attributed.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvel::http {

// The peer's address; an IPv4 client of a dual-stack socket as plain IPv4. Unspecified when the
// peer is gone already.
boost::asio::ip::address peerAddress(const boost::asio::ip::tcp::socket& socket);

// The unit that per-address limits count: an IPv4 address, or the /64 network of an IPv6 one
// (a host usually holds a whole /64, so single IPv6 addresses are free for it to change).
boost::asio::ip::address addressGroup(const boost::asio::ip::address& address);

}  // namespace quorvel::http
