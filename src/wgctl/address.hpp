#pragma once
// Texts of networks and endpoints in the forms WireGuard tools print and read:
// "10.0.0.2/32", "fd00::2/128", "192.0.2.1:51820", "[2001:db8::1]:51820".

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "wgctl/device.hpp"

namespace quorvel::wgctl {

Result<IpNetwork> parseNetwork(std::string_view text);
std::string formatNetwork(const IpNetwork& network);

// The IPv4 form of a network or endpoint given with an IPv4-mapped address; others unchanged.
IpNetwork canonicalNetwork(const IpNetwork& network);
Endpoint canonicalEndpoint(const Endpoint& endpoint);

// An IPv6 zone ("[fe80::1%eth0]:51820") is accepted and dropped.
Result<Endpoint> parseEndpoint(std::string_view text);
std::string formatEndpoint(const Endpoint& endpoint);

}  // namespace quorvel::wgctl
