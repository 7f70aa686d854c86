#pragma once
// Interface addresses over routing netlink.

#include <cstdint>
#include <vector>

#include "netlink/socket.hpp"
#include "util/error.hpp"

namespace quorvel::netlink {

struct InterfaceAddress {
  int linkIndex = 0;
  // The interface's own address: 4 bytes (IPv4) or 16 (IPv6). A 16-byte IPv4-mapped address is
  // taken as the IPv6 address it is; pass IPv4 addresses in their 4-byte form (util::To4).
  std::vector<uint8_t> address;
  uint8_t prefixLength = 0;
};

// One RTM_NEWADDR message of the kernel's answer. IFA_LOCAL is the interface's own address; on
// point-to-point links IFA_ADDRESS is the peer's, and IPv6 sends only IFA_ADDRESS.
Result<InterfaceAddress> parseAddress(const nlmsghdr& message);

// The addresses of link `linkIndex` (0: of every link), IPv4 and IPv6, in the kernel's order.
Result<std::vector<InterfaceAddress>> listAddresses(Socket& socket, int linkIndex = 0);

// Adds an address (NLM_F_CREATE | NLM_F_EXCL): an address already there fails with "file exists"
// (hasErrno(error, EEXIST)).
Status addAddress(Socket& socket, const InterfaceAddress& address);

Status deleteAddress(Socket& socket, const InterfaceAddress& address);

}  // namespace quorvel::netlink
