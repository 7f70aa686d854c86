#pragma once
// Generic netlink: resolving a family by name and building its requests.

#include <cstdint>
#include <string_view>

#include "netlink/socket.hpp"
#include "util/error.hpp"

namespace quorvel::netlink {

// The id of generic netlink family `name` (CTRL_CMD_GETFAMILY). A kernel without the family
// answers "generic netlink family \"NAME\" not found", which names the cause a user must fix.
Result<uint16_t> resolveFamily(Socket& socket, std::string_view name);

// A request to family `family` with command `command` and version `version`.
Message genericRequest(uint16_t family, uint8_t command, uint8_t version, uint16_t flags = 0,
                       size_t capacity = defaultMessageCapacity());

}  // namespace quorvel::netlink
