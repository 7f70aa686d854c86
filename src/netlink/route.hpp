#pragma once
// Routes of the main table over routing netlink: a network sent out of one link, as
// "ip route add NETWORK dev LINK" does, and the table as the kernel lists it.

#include <cstdint>
#include <optional>
#include <vector>

#include "netlink/socket.hpp"
#include "util/error.hpp"

namespace quorvel::netlink {

struct LinkRoute {
  // The outgoing link; 0 in a listed route that has no single one (several next hops, blackhole).
  int linkIndex = 0;
  // The destination network: 4 bytes (IPv4) or 16 (IPv6), host bits clear; all zero for a
  // default route.
  std::vector<uint8_t> destination;
  uint8_t prefixLength = 0;
};

// Adds the route and never replaces one (NLM_F_CREATE | NLM_F_EXCL): when the table holds a route
// to the same network with the same metric, through any link, the kernel refuses with "file
// exists" (hasErrno(error, EEXIST)).
Status addRoute(Socket& socket, const LinkRoute& route);

// Deletes the route through its link only; one that is not there fails with "no such process"
// (hasErrno(error, ESRCH)).
Status deleteRoute(Socket& socket, const LinkRoute& route);

// One RTM_NEWROUTE message of a dump: the route when it belongs to the main table and to IPv4 or
// IPv6, nothing for the others.
Result<std::optional<LinkRoute>> parseMainRoute(const nlmsghdr& message);

// Every route of the main table, both families, in the kernel's order.
Result<std::vector<LinkRoute>> listMainRoutes(Socket& socket);

}  // namespace quorvel::netlink
