#pragma once
// IPv4 forwarding through /proc/sys/net/ipv4/ip_forward.

#include <string>

#include "util/error.hpp"

namespace quorvel::wg {

inline constexpr const char* kIPForwardPath = "/proc/sys/net/ipv4/ip_forward";

// Writes "1" or "0" unless the file already begins with it. Gives whether it wrote.
Result<bool> setIPForwarding(const std::string& path, bool on);

}  // namespace quorvel::wg
