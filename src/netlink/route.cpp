#include "netlink/route.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "netlink/message.hpp"

namespace quorvel::netlink {
namespace {

Result<Message> routeRequest(uint16_t type, uint16_t flags, const LinkRoute& route) {
  const size_t size = route.destination.size();
  if (!(size == 4 && route.prefixLength <= 32) && !(size == 16 && route.prefixLength <= 128))
    return fail("invalid route of {} bytes with prefix length {}", size, route.prefixLength);
  Message request(type, flags);
  auto& header = request.putHeader<rtmsg>();
  header.rtm_family = size == 4 ? AF_INET : AF_INET6;
  header.rtm_dst_len = route.prefixLength;
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_protocol = RTPROT_STATIC;
  header.rtm_scope = RT_SCOPE_LINK;
  header.rtm_type = RTN_UNICAST;
  request.put(RTA_DST, route.destination);
  request.putU32(RTA_OIF, static_cast<uint32_t>(route.linkIndex));
  return request;
}

}  // namespace

Status addRoute(Socket& socket, const LinkRoute& route) {
  auto request = routeRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
  if (!request) return std::unexpected(request.error());
  return socket.request(*request);
}

Status deleteRoute(Socket& socket, const LinkRoute& route) {
  auto request = routeRequest(RTM_DELROUTE, 0, route);
  if (!request) return std::unexpected(request.error());
  return socket.request(*request);
}

Result<std::optional<LinkRoute>> parseMainRoute(const nlmsghdr& message) {
  const auto* header = familyHeader<rtmsg>(&message);
  if (!header) return fail("netlink route message too short");
  if (header->rtm_family != AF_INET && header->rtm_family != AF_INET6) return std::nullopt;
  const size_t size = header->rtm_family == AF_INET ? 4 : 16;
  if (header->rtm_dst_len > size * 8) return fail("netlink route with prefix length {}", header->rtm_dst_len);
  uint32_t table = header->rtm_table;
  LinkRoute route{0, std::vector<uint8_t>(size, 0), header->rtm_dst_len};
  auto status = forEachAttribute(&message, sizeof(rtmsg), [&](const nlattr* attribute) -> Status {
    switch (attributeType(attribute)) {
      case RTA_TABLE:
        if (auto value = readU32(attribute)) table = *value;
        break;
      case RTA_OIF:
        if (auto value = readU32(attribute)) route.linkIndex = static_cast<int>(*value);
        break;
      case RTA_DST: {
        auto bytes = payload(attribute);
        if (bytes.size() != size) return fail("netlink route destination of {} bytes", bytes.size());
        route.destination.assign(bytes.begin(), bytes.end());
        break;
      }
    }
    return {};
  });
  if (!status) return std::unexpected(status.error());
  if (table != RT_TABLE_MAIN) return std::nullopt;
  return route;
}

Result<std::vector<LinkRoute>> listMainRoutes(Socket& socket) {
  Message request(RTM_GETROUTE);
  request.putHeader<rtmsg>().rtm_family = AF_UNSPEC;
  std::vector<LinkRoute> routes;
  auto status = socket.dump(request, [&](const nlmsghdr& message) -> Status {
    if (message.nlmsg_type != RTM_NEWROUTE) return {};
    auto route = parseMainRoute(message);
    if (!route) return std::unexpected(route.error());
    if (*route) routes.push_back(std::move(**route));
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return routes;
}

}  // namespace quorvel::netlink
