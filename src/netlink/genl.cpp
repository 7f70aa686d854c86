#include "netlink/genl.hpp"

#include <linux/genetlink.h>

#include <optional>

#include "netlink/error.hpp"

namespace quorvel::netlink {

Message genericRequest(uint16_t family, uint8_t command, uint8_t version, uint16_t flags,
                       size_t capacity) {
  Message request(family, flags, capacity);
  auto& header = request.putHeader<genlmsghdr>();
  header.cmd = command;
  header.version = version;
  return request;
}

Result<uint16_t> resolveFamily(Socket& socket, std::string_view name) {
  auto request = genericRequest(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1);
  request.putString(CTRL_ATTR_FAMILY_NAME, name);
  std::optional<uint16_t> id;
  auto status = socket.request(request, [&](const nlmsghdr& message) -> Status {
    return forEachAttribute(&message, sizeof(genlmsghdr), [&](const nlattr* attribute) -> Status {
      if (attributeType(attribute) != CTRL_ATTR_FAMILY_ID) return {};
      id = readU16(attribute);
      if (!id) return fail("malformed generic netlink family id");
      return {};
    });
  });
  if (!status) {
    if (hasErrno(status.error(), ENOENT)) return fail("generic netlink family \"{}\" not found", name);
    return std::unexpected(status.error());
  }
  if (!id) return fail("generic netlink family \"{}\" not found", name);
  return *id;
}

}  // namespace quorvel::netlink
