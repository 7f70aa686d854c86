#pragma once
// Which interface, gateway and source address would carry a packet to a destination, answered
// from a snapshot of the kernel's routes, links and addresses. Simpler than the kernel: routes
// are tried by priority value (the metric), not by longest prefix, and default routes count only
// when no other route matches.

#include <linux/netlink.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/ip.hpp"

namespace quorvel::util {

// An address with a mask of the same length (4 or 16 bytes).
struct Prefix {
  IP address;
  IP mask;

  // A mask of `length` leading ones; no prefix when `length` does not fit the address.
  static std::optional<Prefix> Make(IP address, unsigned length);
  // Same family (an IPv4-mapped address counts as IPv4) and equal in every masked bit.
  bool Contains(const IP& ip) const;
};

struct RouteInfo {
  std::optional<Prefix> Src;
  std::optional<Prefix> Dst;
  IP Gateway;  // empty when absent
  IP PrefSrc;  // empty when absent
  std::uint32_t InputIface = 0;
  std::uint32_t OutputIface = 0;
  std::uint32_t Priority = 0;
};

struct Interface {
  int Index = 0;
  std::uint32_t MTU = 0;
  std::string Name;
  std::vector<std::uint8_t> HardwareAddr;
  std::uint32_t Flags = 0;
};

// The first IPv4 (4-byte form) and first other address of an interface; either may be empty.
struct InterfaceAddresses {
  IP v4;
  IP v6;
};

struct Route {
  Interface iface;  // empty when the route's interface is unknown
  IP gateway;
  IP preferredSrc;
};

class Router {
 public:
  // Sorts each route list by priority.
  Router(std::map<int, Interface> ifaces, std::map<int, InterfaceAddresses> addrs,
         std::vector<RouteInfo> v4, std::vector<RouteInfo> v6);

  // `input`: hardware address of the interface the packet comes in on (empty: none);
  // `src`: its source address (empty: none).
  Result<Route> RouteWithSrc(const std::vector<std::uint8_t>& input, const IP& src,
                             const IP& dst) const;

 private:
  struct Match {
    std::uint32_t outputIface;
    IP gateway;
    IP preferredSrc;
  };
  Result<Match> route(const std::vector<RouteInfo>& routes, const std::vector<std::uint8_t>& input,
                      const IP& src, const IP& dst) const;

  std::map<int, Interface> ifaces_;
  std::map<int, InterfaceAddresses> addrs_;
  std::vector<RouteInfo> v4_;
  std::vector<RouteInfo> v6_;
};

// One RTM_NEWROUTE message of the kernel's answer, with its family; nothing for families other
// than IPv4 and IPv6.
Result<std::optional<std::pair<int, RouteInfo>>> parseRoute(const nlmsghdr& message);

// Takes the snapshot from the kernel: every route of every table, both families, then the links
// and their addresses.
Result<Router> NewRouter();

}  // namespace quorvel::util
