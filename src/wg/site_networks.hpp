#pragma once
// The networks a client routes for (site-to-site), which the server sends out of its WireGuard
// interface. A route there takes the traffic of the whole host, so a network is refused when it
// would take what the host must keep: its default route, a share of the address space too broad
// to give away, the loopback, link-local, multicast and unspecified ranges, and the client pools
// with the server's own addresses in them. These rules need nothing of the host and hold for every
// writer of a client record; the host's own routes and addresses are checked apart
// (wg/host_networks.hpp) by the writers that apply networks.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "wg/address.hpp"
#include "wgctl/device.hpp"

namespace quorvel::wg {

// The client networks of the settings (wg_address, then wg_address6 when set); one that does not
// parse is left out, as the settings' own check names it.
std::vector<IPNet> clientPools(const config::Config& settings);

// `text` ("192.168.50.0/24, fd99::/64"; empty: none) as networks in their family's own length, or
// the refusal naming the first network at fault and the range it runs into.
std::expected<std::vector<wgctl::IpNetwork>, std::string> parseSiteNetworks(std::string_view text,
                                                                          std::span<const IPNet> pools);

// Two networks of one family overlap when the shorter prefix, applied to both, gives the same
// network.
bool overlaps(const wgctl::IpNetwork& a, const wgctl::IpNetwork& b);

}  // namespace quorvel::wg
