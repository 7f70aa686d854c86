/*
 * Takes a snapshot of the host's links, routes and addresses over one netlink socket, and judges a
 * network against such a snapshot without asking the kernel again. Routes are checked before
 * addresses, and the first clash becomes the text returned. The link index ties the lists
 * together: it gives the device name for the message and tells the server's own link from the
 * others.
 */
#include "wg/host_networks.hpp"

#include <linux/netlink.h>

#include <fmt/format.h>

#include "netlink/address.hpp"
#include "netlink/link.hpp"
#include "netlink/route.hpp"
#include "wg/site_networks.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wg {
namespace {

// An index that the snapshot does not list still gets a printable name: 7 becomes "link 7".
std::string linkName(const HostNetworks& host, int index) {
  auto link = host.links.find(index);
  return link == host.links.end() ? fmt::format("link {}", index) : link->second;
}

}  // namespace

std::optional<std::string> hostConflict(const wgctl::IpNetwork& network, const HostNetworks& host,
                                        std::string_view ownLink) {
  // Index 0 is ruled out first, so a route tied to no single device is never taken for the
  // server's own.
  auto ours = [&](int index) { return index != 0 && linkName(host, index) == ownLink; };
  const std::string text = wgctl::formatNetwork(network);
  for (const HostRoute& route : host.routes) {
    if (route.destination.prefixLength == 0 || ours(route.linkIndex)) continue;
    if (!overlaps(network, route.destination)) continue;
    const std::string taken = wgctl::formatNetwork(route.destination);
    if (route.linkIndex == 0) return fmt::format("{} overlaps {}, a route of this host", text, taken);
    return fmt::format("{} overlaps {}, routed by this host through {}", text, taken,
                       linkName(host, route.linkIndex));
  }
  for (const HostAddress& address : host.addresses) {
    if (ours(address.linkIndex)) continue;
    // A 4-byte address becomes a /32 and a 16-byte one a /128, so the overlap test of the routes
    // serves here too.
    wgctl::IpNetwork single{address.address, static_cast<uint8_t>(address.address.size() * 8)};
    if (!overlaps(network, wgctl::canonicalNetwork(single))) continue;
    return fmt::format("{} holds {}, an address of this host on {}", text, util::IPToString(address.address),
                       linkName(host, address.linkIndex));
  }
  return std::nullopt;
}

// A listing that fails ends the whole read, so no decision rests on a partial snapshot.
Result<HostNetworks> readSystemHostNetworks() {
  auto socket = netlink::Socket::open(NETLINK_ROUTE);
  if (!socket) return fail(socket.error());
  auto links = netlink::listLinks(*socket);
  if (!links) return fail(links.error());
  auto routes = netlink::listMainRoutes(*socket);
  if (!routes) return fail(routes.error());
  auto addresses = netlink::listAddresses(*socket);
  if (!addresses) return fail(addresses.error());
  HostNetworks host;
  for (const auto& link : *links) host.links[link.index] = link.name;
  for (auto& route : *routes) {
    host.routes.push_back({{std::move(route.destination), route.prefixLength}, route.linkIndex});
  }
  for (auto& address : *addresses) host.addresses.push_back({std::move(address.address), address.linkIndex});
  return host;
}

}  // namespace quorvel::wg
