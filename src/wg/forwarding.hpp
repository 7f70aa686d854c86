#pragma once
// Forwarding switches under /proc/sys/net: IPv4 and IPv6 forwarding, and the outward device's
// acceptance of IPv6 router advertisements while the host forwards.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quorvel::wg {

inline constexpr const char* kIPForwardPath = "/proc/sys/net/ipv4/ip_forward";
inline constexpr const char* kIPv6ConfPath = "/proc/sys/net/ipv6/conf";

// Writes `wanted` as the file's one character unless the file already begins with it; with
// `onlyFrom`, only when the file begins with that character. Gives whether it wrote.
Result<bool> setSysctlFlag(const std::string& path, char wanted, std::optional<char> onlyFrom = {});

// Writes "1" or "0" to a forwarding switch unless the file already begins with it. Gives whether
// it wrote.
Result<bool> setIPForwarding(const std::string& path, bool on);

// IPv6 forwarding of every interface: CONF/all/forwarding.
std::string ipv6ForwardingPath(std::string_view confPath);

// CONF/DEVICE/accept_ra; an error for a device name that is no interface name, so that a
// configured name can never point the write elsewhere.
Result<std::string> acceptRaPath(std::string_view confPath, std::string_view device);

}  // namespace quorvel::wg
