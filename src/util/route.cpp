/*
 * Reads the kernel's routes, links and addresses over one netlink socket and answers lookups from
 * that copy. NewRouter turns each route message into a RouteInfo with parseRoute and puts it in an
 * IPv4 or IPv6 list; the Router constructor orders both lists. RouteWithSrc picks the list by the
 * destination's family, lets route find the entry, then adds the interface and, if the route names
 * none, a source address. A later change in the kernel shows only in a new Router.
 */
#include "util/route.hpp"

#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>

#include "netlink/address.hpp"
#include "netlink/link.hpp"
#include "netlink/socket.hpp"

namespace quorvel::util {
namespace {

// A route attribute's unsigned 32-bit number in host byte order: the first four bytes.
std::optional<std::uint32_t> firstWord(const nlattr* attribute) {
  auto bytes = netlink::payload(attribute);
  if (bytes.size() < 4) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

IP bytesOf(const nlattr* attribute) {
  auto bytes = netlink::payload(attribute);
  return IP(bytes.begin(), bytes.end());
}

// A prefix attribute: the address, with a mask only when length and size agree; otherwise a
// prefix with no address, which contains nothing.
Prefix prefixOf(const nlattr* attribute, unsigned length) {
  if (auto prefix = Prefix::Make(bytesOf(attribute), length)) return *prefix;
  // Not nullopt: route takes a missing prefix for one that matches anything, so a malformed
  // destination could otherwise turn into a default route.
  return Prefix{};
}

}  // namespace

Result<std::optional<std::pair<int, RouteInfo>>> parseRoute(const nlmsghdr& message) {
  const auto* header = netlink::familyHeader<rtmsg>(&message);
  if (!header) return fail("netlink route message too short");
  RouteInfo info;
  auto status = netlink::forEachAttribute(&message, sizeof(rtmsg), [&](const nlattr* attribute) -> Status {
    switch (netlink::attributeType(attribute)) {
      case RTA_DST: info.Dst = prefixOf(attribute, header->rtm_dst_len); break;
      case RTA_SRC: info.Src = prefixOf(attribute, header->rtm_src_len); break;
      case RTA_GATEWAY: info.Gateway = bytesOf(attribute); break;
      case RTA_PREFSRC: info.PrefSrc = bytesOf(attribute); break;
      case RTA_IIF:
        if (auto value = firstWord(attribute)) info.InputIface = *value;
        break;
      case RTA_OIF:
        if (auto value = firstWord(attribute)) info.OutputIface = *value;
        break;
      case RTA_PRIORITY:
        if (auto value = firstWord(attribute)) info.Priority = *value;
        break;
    }
    return {};
  });
  if (!status) return fail(status.error());
  // Other families are no error: the empty result lets NewRouter pass over them and go on with the
  // dump.
  if (header->rtm_family != AF_INET && header->rtm_family != AF_INET6) return std::nullopt;
  return std::pair<int, RouteInfo>(header->rtm_family, std::move(info));
}

std::optional<Prefix> Prefix::Make(IP address, unsigned length) {
  if ((address.size() != 4 && address.size() != 16) || length > address.size() * 8)
    return std::nullopt;
  IP mask(address.size(), 0);
  // Bits are set from the high end of each byte. Length 20 on four bytes gives ff ff f0 00: two
  // full bytes, then 0x80, 0x40, 0x20 and 0x10 in the third.
  for (unsigned bit = 0; bit < length; ++bit) mask[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return Prefix{std::move(address), std::move(mask)};
}

bool Prefix::Contains(const IP& ip) const {
  if (address.empty() || mask.size() != address.size()) return false;
  IP network = address, candidate = ip;
  if (IsIPv4(network) != IsIPv4(candidate)) return false;
  if (IsIPv4(network)) {
    network = To4(network);
    candidate = To4(candidate);
  }
  if (candidate.size() != network.size()) return false;
  // An IPv4-mapped prefix has a 16-byte mask, of which only the last four bytes belong to the
  // shortened address: /104 becomes ff 00 00 00, that is /8.
  IP netMask(mask.end() - static_cast<long>(network.size()), mask.end());
  for (std::size_t i = 0; i < network.size(); ++i)
    if ((candidate[i] & netMask[i]) != (network[i] & netMask[i])) return false;
  return true;
}

Router::Router(std::map<int, Interface> ifaces, std::map<int, InterfaceAddresses> addrs,
               std::vector<RouteInfo> v4, std::vector<RouteInfo> v6)
    : ifaces_(std::move(ifaces)), addrs_(std::move(addrs)), v4_(std::move(v4)), v6_(std::move(v6)) {
  auto byPriority = [](const RouteInfo& a, const RouteInfo& b) { return a.Priority < b.Priority; };
  // Stable, so routes of equal priority keep the order in which they were passed in, and among
  // them route meets the earlier one first.
  std::stable_sort(v4_.begin(), v4_.end(), byPriority);
  std::stable_sort(v6_.begin(), v6_.end(), byPriority);
}

Result<Route> Router::RouteWithSrc(const std::vector<std::uint8_t>& input, const IP& src,
                                   const IP& dst) const {
  bool v4 = IsIPv4(dst);
  if (!v4 && dst.size() != 16) return fail("IP is not valid as IPv4 or IPv6");
  auto match = route(v4 ? v4_ : v6_, input, src, dst);
  if (!match) return fail(match.error());

  Route result;
  if (auto iface = ifaces_.find(static_cast<int>(match->outputIface)); iface != ifaces_.end())
    result.iface = iface->second;
  result.gateway = match->gateway;
  result.preferredSrc = match->preferredSrc;
  // Falls back to the interface's first address of the destination's family, which may be empty
  // too; the caller then gets no source.
  if (result.preferredSrc.empty()) {
    if (auto addrs = addrs_.find(static_cast<int>(match->outputIface)); addrs != addrs_.end())
      result.preferredSrc = v4 ? addrs->second.v4 : addrs->second.v6;
  }
  return result;
}

Result<Router::Match> Router::route(const std::vector<RouteInfo>& routes,
                                    const std::vector<std::uint8_t>& input, const IP& src,
                                    const IP& dst) const {
  // Stays 0 when no input is given or no interface has that address; routes bound to an input
  // interface are then skipped.
  std::uint32_t inputIndex = 0;
  if (!input.empty()) {
    for (const auto& [index, iface] : ifaces_) {
      if (iface.HardwareAddr == input) {
        inputIndex = static_cast<std::uint32_t>(index);
        break;
      }
    }
  }

  const RouteInfo* fallback = nullptr;
  const RouteInfo* answer = nullptr;
  for (const auto& rt : routes) {
    if (rt.InputIface != 0 && rt.InputIface != inputIndex) continue;
    if (rt.Src && !rt.Src->Contains(src)) continue;
    if (!rt.Src && !rt.Dst) {
      fallback = &rt;  // the last default route met wins
      continue;
    }
    if (!rt.Dst || rt.Dst->Contains(dst)) {
      answer = &rt;
      break;
    }
  }
  if (!answer) answer = fallback;
  if (!answer) return fail("no route found for {}", IPToString(dst));
  return Match{answer->OutputIface, answer->Gateway, answer->PrefSrc};
}

Result<Router> NewRouter() {
  auto socket = netlink::Socket::open(NETLINK_ROUTE);
  if (!socket) return fail(socket.error());

  std::vector<RouteInfo> v4, v6;
  netlink::Message request(RTM_GETROUTE);
  // AF_UNSPEC brings the routes of both families in one dump; the family parseRoute returns then
  // decides the list.
  request.putHeader<rtmsg>().rtm_family = AF_UNSPEC;
  auto status = socket->dump(request, [&](const nlmsghdr& message) -> Status {
    if (message.nlmsg_type != RTM_NEWROUTE) return {};
    auto parsed = parseRoute(message);
    if (!parsed) return fail(parsed.error());
    if (!*parsed) return {};
    auto& [family, info] = **parsed;
    // A route with neither prefix nor gateway, such as a default route straight to a device, is
    // left out and so can't become the fallback.
    if (!info.Dst && !info.Src && info.Gateway.empty()) return {};
    (family == AF_INET ? v4 : v6).push_back(std::move(info));
    return {};
  });
  if (!status) return fail(status.error());

  auto links = netlink::listLinks(*socket);
  if (!links) return fail(links.error());
  auto addresses = netlink::listAddresses(*socket);
  if (!addresses) return fail(addresses.error());

  std::map<int, Interface> ifaces;
  std::map<int, InterfaceAddresses> addrs;
  for (const auto& link : *links) {
    ifaces[link.index] = Interface{link.index, link.mtu, link.name, link.hardwareAddress, link.flags};
    // Made for each link, even one without addresses. The first address of each family in the
    // dump's order stays; later ones are ignored.
    InterfaceAddresses& pair = addrs[link.index];
    for (const auto& address : *addresses) {
      if (address.linkIndex != link.index) continue;
      if (IsIPv4(address.address)) {
        if (pair.v4.empty()) pair.v4 = To4(address.address);
      } else if (pair.v6.empty()) {
        pair.v6 = address.address;
      }
    }
  }
  return Router(std::move(ifaces), std::move(addrs), std::move(v4), std::move(v6));
}

}  // namespace quorvel::util
