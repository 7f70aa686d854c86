// assignAddr: the server's addresses (IPv4, and IPv6 when on) on the interface, shared by both
// back-ends.

#include <linux/netlink.h>

#include <cerrno>

#include "netlink/address.hpp"
#include "netlink/error.hpp"
#include "netlink/link.hpp"
#include "util/log.hpp"
#include "wg/wg.hpp"

namespace quorvel::wg {

// Replaces the addresses the link holds with the server's own, then brings it up. The first
// failure returns at once, and steps already done are not undone.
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

  // IPv4 goes first, IPv6 after it when the server has one; one loop then serves both.
  std::vector<const WgAddress*> own{&Address};
  if (Address6) own.push_back(&*Address6);
  for (const WgAddress* address : own) {
    log::debug("adding address {} to interface: {}", address->String(), Name);
    // An IPv4 address is brought to its 4-byte form, whose bits a prefix such as /24 counts.
    util::IP ip = util::IsIPv4(address->IP) ? util::To4(address->IP) : address->IP;
    netlink::InterfaceAddress server{index, ip, static_cast<uint8_t>(address->Network.PrefixLength)};
    // EEXIST means the wanted state is already there, so the loop goes on to the next address.
    if (auto added = netlink::addAddress(*socket, server); !added) {
      if (!netlink::hasErrno(added.error(), EEXIST)) return added;
      log::info("interface {} already has the address: {}", Name, address->String());
    }
  }
  return netlink::setLinkUp(*socket, Name);
}

}  // namespace quorvel::wg
