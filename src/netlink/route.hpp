#pragma once
// Routes of the main table over routing netlink: a network sent out of one link, as
// "ip route add NETWORK dev LINK" does.

#include <cstdint>
#include <vector>

#include "netlink/socket.hpp"
#include "util/error.hpp"

namespace quorvel::netlink {

struct LinkRoute {
  int linkIndex = 0;
  // The destination network: 4 bytes (IPv4) or 16 (IPv6), host bits clear.
  std::vector<uint8_t> destination;
  uint8_t prefixLength = 0;
};

// Adds the route, or replaces the one to the same network (NLM_F_REPLACE), so that adding twice
// is no error.
Status replaceRoute(Socket& socket, const LinkRoute& route);

// Deletes the route; one that is not there fails with "no such process"
// (hasErrno(error, ESRCH)).
Status deleteRoute(Socket& socket, const LinkRoute& route);

}  // namespace quorvel::netlink
