#pragma once
// What the host itself routes and holds, read before a client's network is routed out of the
// WireGuard interface: a route there would take the traffic of a network the host reaches
// through another device, or that holds one of its own addresses. The decision is made on a
// snapshot, so that it can be tested without the kernel; readSystemHostNetworks takes one.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/ip.hpp"
#include "wgctl/device.hpp"

namespace quorvel::wg {

struct HostRoute {
  wgctl::IpNetwork destination;  // in its family's own length; prefix 0 for a default route
  int linkIndex = 0;             // 0: no single device (several next hops, blackhole, unreachable)
};

struct HostAddress {
  util::IP address;  // 4 bytes (IPv4) or 16
  int linkIndex = 0;
};

struct HostNetworks {
  std::map<int, std::string> links;  // names by index
  std::vector<HostRoute> routes;     // of the main table
  std::vector<HostAddress> addresses;
};

// Why `network` cannot be routed out of the link named `ownLink`, or nothing: it overlaps a route
// of the host through another device, or holds an address the host has on another device. Routes
// and addresses of `ownLink` are the server's own (its client pool, its clients' networks); the
// default route overlaps everything and is left to the static rules (wg/site_networks.hpp).
std::optional<std::string> hostConflict(const wgctl::IpNetwork& network, const HostNetworks& host,
                                        std::string_view ownLink);

// The snapshot from the kernel: links, routes of the main table and addresses, both families.
Result<HostNetworks> readSystemHostNetworks();

}  // namespace quorvel::wg
