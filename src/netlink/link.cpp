#include "netlink/link.hpp"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>

#include "netlink/error.hpp"

namespace quorvel::netlink {

namespace {

Status readLinkInfo(const nlattr* nest, Link& link) {
  return forEachNested(nest, [&](const nlattr* attribute) -> Status {
    if (attributeType(attribute) != IFLA_INFO_KIND) return {};
    const auto kind = readString(attribute);
    if (!kind) return fail("malformed link kind");
    link.kind = *kind;
    return {};
  });
}

}  // namespace

Result<Link> parseLink(const nlmsghdr& message) {
  const auto* info = familyHeader<ifinfomsg>(&message);
  if (!info) return fail("netlink link message too short");
  Link link;
  link.index = info->ifi_index;
  link.flags = info->ifi_flags;
  auto status = forEachAttribute(&message, sizeof(ifinfomsg), [&](const nlattr* attribute) -> Status {
    switch (attributeType(attribute)) {
      case IFLA_IFNAME: {
        const auto name = readString(attribute);
        if (!name) return fail("malformed link name");
        link.name = *name;
        return {};
      }
      case IFLA_MTU: {
        const auto mtu = readU32(attribute);
        if (!mtu) return fail("malformed link MTU");
        link.mtu = *mtu;
        return {};
      }
      case IFLA_ADDRESS: {
        const auto bytes = payload(attribute);
        link.hardwareAddress.assign(bytes.begin(), bytes.end());
        return {};
      }
      case IFLA_LINKINFO:
        return readLinkInfo(attribute, link);
      default:
        return {};
    }
  });
  if (!status) return std::unexpected(status.error());
  return link;
}

namespace {

// A link request addressed by name: the kernel resolves IFLA_IFNAME when the index is 0.
Message linkRequest(uint16_t type, uint16_t flags, std::string_view name) {
  Message message(type, flags);
  message.putHeader<ifinfomsg>().ifi_family = AF_UNSPEC;
  message.putString(IFLA_IFNAME, name);
  return message;
}

Status checkName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string_view::npos) {
    return fail("invalid interface name \"{}\"", name);
  }
  return {};
}

}  // namespace

bool isInterfaceName(std::string_view name) {
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         std::none_of(name.begin(), name.end(), [](char c) {
           return c == '/' || c == ':' || c == '\0' || std::isspace(static_cast<unsigned char>(c));
         });
}

Result<std::optional<Link>> findLink(Socket& socket, std::string_view name) {
  if (auto status = checkName(name); !status) return std::unexpected(status.error());
  auto request = linkRequest(RTM_GETLINK, 0, name);
  std::optional<Link> found;
  auto status = socket.request(request, [&](const nlmsghdr& message) -> Status {
    if (message.nlmsg_type != RTM_NEWLINK) return {};
    auto link = parseLink(message);
    if (!link) return std::unexpected(link.error());
    found = std::move(*link);
    return {};
  });
  if (!status) {
    if (hasErrno(status.error(), ENODEV)) return std::optional<Link>{};
    return std::unexpected(status.error());
  }
  return found;
}

Result<std::vector<Link>> listLinks(Socket& socket) {
  Message request(RTM_GETLINK);
  request.putHeader<ifinfomsg>().ifi_family = AF_UNSPEC;
  std::vector<Link> links;
  auto status = socket.dump(request, [&](const nlmsghdr& message) -> Status {
    if (message.nlmsg_type != RTM_NEWLINK) return {};
    auto link = parseLink(message);
    if (!link) return std::unexpected(link.error());
    links.push_back(std::move(*link));
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return links;
}

Status addLink(Socket& socket, std::string_view name, std::string_view kind,
               std::optional<uint32_t> mtu) {
  if (auto status = checkName(name); !status) return status;
  auto request = linkRequest(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, name);
  if (mtu) request.putU32(IFLA_MTU, *mtu);
  nlattr* info = request.beginNest(IFLA_LINKINFO);
  request.putString(IFLA_INFO_KIND, kind);
  request.endNest(info);
  return socket.request(request);
}

Status deleteLink(Socket& socket, std::string_view name) {
  if (auto status = checkName(name); !status) return status;
  auto request = linkRequest(RTM_DELLINK, 0, name);
  return socket.request(request);
}

Status setLinkMtu(Socket& socket, std::string_view name, uint32_t mtu) {
  if (auto status = checkName(name); !status) return status;
  auto request = linkRequest(RTM_NEWLINK, 0, name);
  request.putU32(IFLA_MTU, mtu);
  return socket.request(request);
}

Status setLinkUp(Socket& socket, std::string_view name) {
  if (auto status = checkName(name); !status) return status;
  auto request = linkRequest(RTM_NEWLINK, 0, name);
  auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_get_payload(request.header()));
  info->ifi_flags = IFF_UP;
  info->ifi_change = IFF_UP;
  return socket.request(request);
}

}  // namespace quorvel::netlink
