/*
 * Lists, adds and deletes interface addresses through rtnetlink. Adding and deleting first derive
 * the family from the address bytes, then share one request builder and send the result over the
 * caller's socket. Listing dumps the addresses of both families and turns each reply into the same
 * structure that the other two operations accept.
 */
#include "netlink/address.hpp"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace quorvel::netlink {

namespace {

// The byte count picks the family and bounds the prefix: 4 bytes with prefix length 64 match
// neither case, so the caller fails before sending anything.
Result<int> familyOf(const InterfaceAddress& address) {
  if (address.address.size() == 4 && address.prefixLength <= 32) return AF_INET;
  if (address.address.size() == 16 && address.prefixLength <= 128) return AF_INET6;
  return fail("invalid interface address of {} bytes with prefix length {}",
              address.address.size(), address.prefixLength);
}

}  // namespace

Result<InterfaceAddress> parseAddress(const nlmsghdr& message) {
  const auto* header = familyHeader<ifaddrmsg>(&message);
  if (!header) return fail("netlink address message too short");
  InterfaceAddress result;
  result.linkIndex = static_cast<int>(header->ifa_index);
  result.prefixLength = header->ifa_prefixlen;
  // Both attributes are collected before choosing, so their order in the message does not matter.
  std::vector<uint8_t> local, address;
  auto status = forEachAttribute(&message, sizeof(ifaddrmsg), [&](const nlattr* attribute) -> Status {
    const uint16_t type = attributeType(attribute);
    if (type != IFA_LOCAL && type != IFA_ADDRESS) return {};
    const auto bytes = payload(attribute);
    (type == IFA_LOCAL ? local : address).assign(bytes.begin(), bytes.end());
    return {};
  });
  if (!status) return std::unexpected(status.error());
  // On a point-to-point link IFA_ADDRESS holds the peer, so IFA_LOCAL wins when present. IPv6
  // addresses without a peer usually carry IFA_ADDRESS alone, hence the fallback. With neither
  // attribute the result has an empty address and is still returned as a success.
  result.address = local.empty() ? std::move(address) : std::move(local);
  return result;
}

namespace {

Message addressRequest(uint16_t type, uint16_t flags, const InterfaceAddress& address, int family) {
  Message request(type, flags);
  auto& header = request.putHeader<ifaddrmsg>();
  header.ifa_family = static_cast<uint8_t>(family);
  header.ifa_prefixlen = address.prefixLength;
  header.ifa_index = static_cast<uint32_t>(address.linkIndex);
  request.put(IFA_LOCAL, address.address);
  // Deletion matches on IFA_LOCAL alone, so that the address of a point-to-point link, whose
  // IFA_ADDRESS is the peer's, can be deleted as well.
  if (type == RTM_NEWADDR) request.put(IFA_ADDRESS, address.address);
  return request;
}

}  // namespace

Result<std::vector<InterfaceAddress>> listAddresses(Socket& socket, int linkIndex) {
  Message request(RTM_GETADDR);
  request.putHeader<ifaddrmsg>().ifa_family = AF_UNSPEC;
  std::vector<InterfaceAddress> addresses;
  auto status = socket.dump(request, [&](const nlmsghdr& message) -> Status {
    if (message.nlmsg_type != RTM_NEWADDR) return {};
    auto address = parseAddress(message);
    // One malformed entry fails the whole listing rather than being skipped.
    if (!address) return std::unexpected(address.error());
    // Older kernels ignore a filter in the request, so filter here.
    if (linkIndex == 0 || address->linkIndex == linkIndex) addresses.push_back(std::move(*address));
    return {};
  });
  // Addresses gathered before a failure are discarded, so a caller never takes a partial list for
  // a complete one.
  if (!status) return std::unexpected(status.error());
  return addresses;
}

Status addAddress(Socket& socket, const InterfaceAddress& address) {
  auto family = familyOf(address);
  if (!family) return std::unexpected(family.error());
  // With NLM_F_EXCL the kernel reports an address that already exists as an error instead of
  // accepting the request silently.
  auto request = addressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, address, *family);
  return socket.request(request);
}

Status deleteAddress(Socket& socket, const InterfaceAddress& address) {
  auto family = familyOf(address);
  if (!family) return std::unexpected(family.error());
  auto request = addressRequest(RTM_DELADDR, 0, address, *family);
  return socket.request(request);
}

}  // namespace quorvel::netlink
