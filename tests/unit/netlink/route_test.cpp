// Reading the main table from the kernel's route messages, as a dump brings them.
#include "netlink/route.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "netlink/message.hpp"

namespace quorvel::netlink {
namespace {

struct Listed {
  uint8_t family;
  uint8_t table;                   // rtm_table; RT_TABLE_UNSPEC when RTA_TABLE says it
  std::optional<uint32_t> tableAttribute;
  std::vector<uint8_t> destination;  // empty: no RTA_DST (a default route)
  uint8_t prefixLength;
  std::optional<uint32_t> oif;
};

Message routeMessage(const Listed& listed) {
  Message message(RTM_NEWROUTE);
  auto& header = message.putHeader<rtmsg>();
  header.rtm_family = listed.family;
  header.rtm_table = listed.table;
  header.rtm_dst_len = listed.prefixLength;
  if (listed.tableAttribute) message.putU32(RTA_TABLE, *listed.tableAttribute);
  if (!listed.destination.empty()) message.put(RTA_DST, listed.destination);
  if (listed.oif) message.putU32(RTA_OIF, *listed.oif);
  return message;
}

TEST(MainRoutes, TakeTheMainTableOfBothFamiliesOnly) {
  const std::vector<uint8_t> v6(16, 0x20);
  struct Case {
    Listed listed;
    std::optional<LinkRoute> route;
  } cases[] = {
      {{AF_INET, RT_TABLE_MAIN, RT_TABLE_MAIN, {10, 77, 0, 0}, 24, 2}, LinkRoute{2, {10, 77, 0, 0}, 24}},
      // The default route carries no destination; several next hops or a blackhole no device.
      {{AF_INET, RT_TABLE_MAIN, {}, {}, 0, 3}, LinkRoute{3, {0, 0, 0, 0}, 0}},
      {{AF_INET6, RT_TABLE_MAIN, {}, v6, 64, {}}, LinkRoute{0, v6, 64}},
      {{AF_INET, RT_TABLE_LOCAL, {}, {127, 0, 0, 1}, 32, 1}, std::nullopt},
      // Tables past 255 are named by the attribute alone.
      {{AF_INET, RT_TABLE_UNSPEC, 1000, {10, 0, 0, 0}, 8, 2}, std::nullopt},
      {{AF_INET6, RT_TABLE_UNSPEC, RT_TABLE_MAIN, v6, 48, 4}, LinkRoute{4, v6, 48}},
      {{AF_BRIDGE, RT_TABLE_MAIN, {}, {}, 0, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    Message message = routeMessage(c.listed);
    auto parsed = parseMainRoute(*message.header());
    ASSERT_TRUE(parsed) << parsed.error().what();
    ASSERT_EQ(parsed->has_value(), c.route.has_value()) << int(c.listed.prefixLength);
    if (!c.route) continue;
    EXPECT_EQ((*parsed)->linkIndex, c.route->linkIndex);
    EXPECT_EQ((*parsed)->destination, c.route->destination);
    EXPECT_EQ((*parsed)->prefixLength, c.route->prefixLength);
  }
}

TEST(MainRoutes, RefuseMessagesThatContradictThemselves) {
  for (const Listed& listed : {Listed{AF_INET, RT_TABLE_MAIN, {}, {10, 0, 0, 0}, 33, 2},
                               Listed{AF_INET, RT_TABLE_MAIN, {}, std::vector<uint8_t>(16, 0), 8, 2}}) {
    Message message = routeMessage(listed);
    EXPECT_FALSE(parseMainRoute(*message.header()));
  }
}

}  // namespace
}  // namespace quorvel::netlink
