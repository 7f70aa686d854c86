// assignAddr: the server address on the interface, shared by both back-ends.

#include <linux/netlink.h>

#include <cerrno>

#include "netlink/address.hpp"
#include "netlink/error.hpp"
#include "netlink/link.hpp"
#include "util/log.hpp"
#include "wg/wg.hpp"

namespace quorvel::wg {

Status WgIface::assignAddr() {
  auto socket = netlink::Socket::open(NETLINK_ROUTE);
  if (!socket) return fail(socket.error());
  auto link = netlink::findLink(*socket, Name);
  if (!link) return fail(link.error());
  if (!*link) return fail("link not found");
  const int index = (*link)->index;

  auto addresses = netlink::listAddresses(*socket, index);
  if (!addresses) return fail(addresses.error());
  for (const auto& address : *addresses) {
    if (auto deleted = netlink::deleteAddress(*socket, address); !deleted) return deleted;
  }

  log::debug("adding address {} to interface: {}", Address.String(), Name);
  util::IP ip = util::IsIPv4(Address.IP) ? util::To4(Address.IP) : Address.IP;
  netlink::InterfaceAddress server{index, ip, static_cast<uint8_t>(Address.Network.PrefixLength)};
  if (auto added = netlink::addAddress(*socket, server); !added) {
    if (!netlink::hasErrno(added.error(), EEXIST)) return added;
    log::info("interface {} already has the address: {}", Name, Address.String());
  }
  return netlink::setLinkUp(*socket, Name);
}

}  // namespace quorvel::wg
