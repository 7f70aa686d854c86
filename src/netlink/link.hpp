#pragma once
// Network links over routing netlink: what the interface manager does to the "quorvel" link and
// what the route lookup lists. Links are named by their names, as the callers know them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netlink/socket.hpp"
#include "util/error.hpp"

namespace quorvel::netlink {

struct Link {
  int index = 0;
  std::string name;
  uint32_t mtu = 0;
  uint32_t flags = 0;                    // IFF_UP and the rest, as the kernel reports them
  std::vector<uint8_t> hardwareAddress;  // empty for links without one (tun, wireguard)
  std::string kind;                      // IFLA_INFO_KIND ("wireguard", "veth"); empty if none
};

// One RTM_NEWLINK message of the kernel's answer.
Result<Link> parseLink(const nlmsghdr& message);

// The kernel's rule for interface names: 1 to 15 bytes, not "." or "..", without '/', ':', NUL
// or white space. A name that passes can also stand as one component of a path.
bool isInterfaceName(std::string_view name);

// The link named `name`, or nullopt when there is none.
Result<std::optional<Link>> findLink(Socket& socket, std::string_view name);

// Every link of the host, in the kernel's order.
Result<std::vector<Link>> listLinks(Socket& socket);

// Creates a link of `kind` (NLM_F_CREATE | NLM_F_EXCL): an existing link of that name fails with
// the kernel's "file exists" (hasErrno(error, EEXIST)). `mtu` is sent when given, so that a
// caller can also probe whether the kernel knows the kind.
Status addLink(Socket& socket, std::string_view name, std::string_view kind,
               std::optional<uint32_t> mtu = std::nullopt);

Status deleteLink(Socket& socket, std::string_view name);
Status setLinkMtu(Socket& socket, std::string_view name, uint32_t mtu);
Status setLinkUp(Socket& socket, std::string_view name);

}  // namespace quorvel::netlink
