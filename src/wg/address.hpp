#pragma once
// The server's address on the WireGuard interface and its client network, in CIDR text.

#include <optional>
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
// The server's IPv6 address: CIDR text of the IPv6 family (an IPv4-mapped address is IPv4);
// "%s must be an IPv6 address" otherwise.
Result<WgAddress> parseAddress6(std::string_view text);

// What may be a client's address, for a readdress and for a new client alike. The refusal texts
// are the API's answers and serve both families: the family's own parser gives the address, then
// clientAddressRefusal and, for the clients stored, addressTakenRefusal.

// A client's IPv4 address as typed: dotted decimal only, no prefix length, no IPv6 text.
// Refusal: "Address must be an IPv4 address".
Result<util::IP> parseClientIPv4(std::string_view text);
// A client's IPv6 address as typed, no prefix length; an IPv4 or IPv4-mapped text is refused with
// "Address must be an IPv6 address".
Result<util::IP> parseClientIPv6(std::string_view text);

// Why `ip` cannot be a client's address beside `server`, or nothing: outside the client network,
// the server's own address, or, in an IPv4 network of more than two addresses, its network or
// broadcast address (no client can use either).
std::optional<std::string> clientAddressRefusal(const util::IP& ip, const WgAddress& server);

// The refusal for an address that the client named `holder` already has.
std::string addressTakenRefusal(const util::IP& ip, std::string_view holder);

}  // namespace quorvel::wg
