// Routes of the clients' own networks (site-to-site): the server sends a network that a client
// routes for out of the WireGuard interface, where the client's allowed IPs take it to that
// client.

#include <linux/netlink.h>

#include <cerrno>

#include "netlink/error.hpp"
#include "netlink/link.hpp"
#include "netlink/route.hpp"
#include "wg/wg.hpp"

namespace quorvel::wg {

Status setSystemRoute(const std::string& link, const wgctl::IpNetwork& network, bool add) {
  auto socket = netlink::Socket::open(NETLINK_ROUTE);
  if (!socket) return fail(socket.error());
  auto found = netlink::findLink(*socket, link);
  if (!found) return fail(found.error());
  if (!*found) return fail("link {} not found", link);
  netlink::LinkRoute route{(*found)->index, network.address, network.prefixLength};
  if (add) return netlink::replaceRoute(*socket, route);
  auto deleted = netlink::deleteRoute(*socket, route);
  if (!deleted && netlink::hasErrno(deleted.error(), ESRCH)) return {};
  return deleted;
}

}  // namespace quorvel::wg
