#pragma once
// Messages of the kernel's WireGuard generic netlink family ("wireguard", version 1), built and
// read without a socket so that they can be checked against byte fixtures on hosts without the
// module.

#include <string_view>
#include <vector>

#include "netlink/message.hpp"
#include "util/error.hpp"
#include "wgctl/device.hpp"

namespace quorvel::wgctl::kernel {

inline constexpr std::string_view kFamilyName = "wireguard";
inline constexpr uint8_t kFamilyVersion = 1;

// The WG_CMD_GET_DEVICE request for device `name`; the socket sends it as a dump.
netlink::Message getDeviceRequest(uint16_t family, std::string_view name);

// Adds one message of the GET answer to `device`. The kernel splits a device with many peers or
// allowed IPs over several messages, repeating a peer's public key when its allowed IPs run on:
// such a continuation is merged into the peer before it.
Status mergeDeviceMessage(const nlmsghdr& message, Device& device);

// The WG_CMD_SET_DEVICE requests for `config`, each within `capacity` bytes. A change too large
// for one message is split as wg splits it: the device items and replace-peers go only in the
// first, and a peer whose allowed IPs run over carries its replace flag only where it starts.
std::vector<netlink::Message> setDeviceRequests(uint16_t family, std::string_view name,
                                                const DeviceConfig& config,
                                                size_t capacity = netlink::defaultMessageCapacity());

}  // namespace quorvel::wgctl::kernel
