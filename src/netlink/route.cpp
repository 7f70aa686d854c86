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

Status replaceRoute(Socket& socket, const LinkRoute& route) {
  auto request = routeRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, route);
  if (!request) return std::unexpected(request.error());
  return socket.request(*request);
}

Status deleteRoute(Socket& socket, const LinkRoute& route) {
  auto request = routeRequest(RTM_DELROUTE, 0, route);
  if (!request) return std::unexpected(request.error());
  return socket.request(*request);
}

}  // namespace quorvel::netlink
