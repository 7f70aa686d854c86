// libFuzzer harness: the kernel's rtnetlink answers as the route lookup reads them: a batch of
// messages walked the way the netlink socket walks a received buffer, each link, address and
// route message parsed (routes also as the main-table dump reads them), and a route looked up in
// the snapshot they make.
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "netlink/address.hpp"
#include "netlink/link.hpp"
#include "netlink/route.hpp"
#include "util/route.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The socket receives into an aligned buffer; so does the harness.
  std::vector<uint32_t> buffer((size + 3) / 4);
  if (size > 0) std::memcpy(buffer.data(), data, size);
  std::map<int, util::Interface> interfaces;
  std::map<int, util::InterfaceAddresses> addresses;
  std::vector<util::RouteInfo> v4, v6;
  const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
  int remaining = static_cast<int>(size);
  // libmnl's own check reads a length above 2^31 as negative and lets it through; the kernel never
  // sends one, but made-up input does.
  auto fits = [&] {
    return mnl_nlmsg_ok(message, remaining) && message->nlmsg_len <= static_cast<uint32_t>(remaining);
  };
  for (; fits(); message = mnl_nlmsg_next(message, &remaining)) {
    switch (message->nlmsg_type) {
      case RTM_NEWLINK:
        if (auto link = netlink::parseLink(*message))
          interfaces[link->index] = {link->index, link->mtu, link->name, link->hardwareAddress, link->flags};
        break;
      case RTM_NEWADDR:
        if (auto address = netlink::parseAddress(*message)) {
          auto& known = addresses[address->linkIndex];
          (address->address.size() == 4 ? known.v4 : known.v6) = address->address;
        }
        break;
      case RTM_NEWROUTE:
        (void)netlink::parseMainRoute(*message);
        if (auto route = util::parseRoute(*message); route && *route)
          ((*route)->first == AF_INET ? v4 : v6).push_back((*route)->second);
        break;
    }
  }
  util::Router router(std::move(interfaces), std::move(addresses), std::move(v4), std::move(v6));
  (void)router.RouteWithSrc({}, {}, util::IP{192, 0, 2, 1});
  (void)router.RouteWithSrc({}, {}, util::IP{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return 0;
}
