/*
 * Normalises socket addresses so that one client compares equal however it connected: IPv4-mapped
 * IPv6 becomes IPv4 in both functions, and grouping then also clears the host half of real IPv6
 * addresses.
 */
#include "http/peer_address.hpp"

#include <algorithm>

namespace quorvel::http {
namespace {

boost::asio::ip::address plain(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace

boost::asio::ip::address peerAddress(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code error;
  auto endpoint = socket.remote_endpoint(error);
  if (error) return {};
  return plain(endpoint.address());
}

boost::asio::ip::address addressGroup(const boost::asio::ip::address& address) {
  auto group = plain(address);
  if (!group.is_v6()) return group;
  auto bytes = group.to_v6().to_bytes();
  // Bytes 0 to 7 of the 16 are the /64 prefix and stay; with the rest zeroed, two hosts of one
  // network give equal keys.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace quorvel::http
