#pragma once
// The server's address on the WireGuard interface and its client network, in CIDR text.

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/ip.hpp"

namespace quorvel::wg {

// A network: its address with the host bits cleared (4 bytes for IPv4, 16 for IPv6) and the
// prefix length.
struct IPNet {
  util::IP IP;
  int PrefixLength = 0;

  // Whether `ip` (either IPv4 form) lies in the network; an address of the other family does not.
  bool Contains(const util::IP& ip) const;
  // CIDR text, "198.18.0.0/15".
  std::string String() const;
};

// An address with prefix length: the address as written (IPv4 in the 16-byte form) and its
// network.
struct CIDR {
  util::IP IP;
  IPNet Network;
};

// "198.18.0.1/15" or "fd00::1/64"; "invalid CIDR address: TEXT" otherwise.
Result<CIDR> parseCIDR(std::string_view text);

struct WgAddress {
  util::IP IP;
  IPNet Network;

  // "198.18.0.1/15": the address and the network's prefix length.
  std::string String() const;
};

// Refuses addresses whose text ends in ".0" or ".255": "%s must be a ip address".
Result<WgAddress> parseAddress(std::string_view text);

}  // namespace quorvel::wg
