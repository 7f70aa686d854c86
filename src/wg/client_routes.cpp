// Routes of the clients' own networks (site-to-site): the server sends a network that a client
// routes for out of the WireGuard interface, where the client's allowed IPs take it to that
// client. The server only ever adds and deletes routes through its own link: a route of the host
// through another device is never replaced nor deleted.

#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>

#include "netlink/error.hpp"
#include "netlink/link.hpp"
#include "netlink/route.hpp"
#include "wg/wg.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wg {
namespace {

// Whether the table already holds `route` through its own link: an earlier run's, or one added
// just before; adding it again is then done.
Result<bool> alreadyRouted(netlink::Socket& socket, const netlink::LinkRoute& route) {
  auto routes = netlink::listMainRoutes(socket);
  if (!routes) return fail(routes.error());
  return std::ranges::any_of(*routes, [&](const netlink::LinkRoute& listed) {
    return listed.linkIndex == route.linkIndex && listed.prefixLength == route.prefixLength &&
           listed.destination == route.destination;
  });
}

}  // namespace

Status setSystemRoute(const std::string& link, const wgctl::IpNetwork& network, bool add) {
  auto socket = netlink::Socket::open(NETLINK_ROUTE);
  if (!socket) return fail(socket.error());
  auto found = netlink::findLink(*socket, link);
  if (!found) return fail(found.error());
  if (!*found) return fail("link {} not found", link);
  netlink::LinkRoute route{(*found)->index, network.address, network.prefixLength};
  if (!add) {
    auto deleted = netlink::deleteRoute(*socket, route);
    if (!deleted && netlink::hasErrno(deleted.error(), ESRCH)) return {};
    return deleted;
  }
  auto added = netlink::addRoute(*socket, route);
  if (added || !netlink::hasErrno(added.error(), EEXIST)) return added;
  auto ours = alreadyRouted(*socket, route);
  if (!ours) return fail(ours.error());
  if (!*ours) return fail("this host already routes {} through another device", wgctl::formatNetwork(network));
  return {};
}

}  // namespace quorvel::wg
