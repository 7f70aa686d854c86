/*
 * Checks how the router picks a route for a destination address, and which addresses a prefix
 * contains. Small builders turn text into routes, and two fixed tables describe eth0 (index 2) and
 * wlan0 (index 3). A test hands these to a Router with IPv4 routes as the third argument and IPv6
 * routes as the fourth, then looks up by input hardware address, source and destination and
 * compares the chosen interface, gateway or preferred source.
 */
#include <gtest/gtest.h>

#include "util/route.hpp"

namespace quorvel::util {
namespace {

IP ip(const char* text) { return ParseIP(text).value(); }
// Reduces a parsed address to its four-byte form, so a length passed to prefix() counts from the
// first IPv4 bit. prefix6() keeps the sixteen-byte form.
IP ip4(const char* text) { return To4(ip(text)); }
Prefix prefix(const char* text, unsigned length) { return Prefix::Make(ip4(text), length).value(); }
Prefix prefix6(const char* text, unsigned length) { return Prefix::Make(ip(text), length).value(); }

// Dst stays unset, which makes this a default route; toNetwork() sets Dst and leaves the gateway
// unset instead.
RouteInfo viaGateway(std::uint32_t oif, const char* gateway, std::uint32_t priority) {
  RouteInfo route;
  route.OutputIface = oif;
  route.Gateway = ip4(gateway);
  route.Priority = priority;
  return route;
}

RouteInfo toNetwork(std::uint32_t oif, Prefix dst, std::uint32_t priority) {
  RouteInfo route;
  route.OutputIface = oif;
  route.Dst = std::move(dst);
  route.Priority = priority;
  return route;
}

std::map<int, Interface> interfaces() {
  return {{2, {2, 1500, "eth0", {0x02, 0, 0, 0, 0, 0x02}, 0}},
          {3, {3, 1500, "wlan0", {0x02, 0, 0, 0, 0, 0x03}, 0}}};
}

std::map<int, InterfaceAddresses> addresses() {
  return {{2, {ip4("192.0.2.10"), ip("2001:db8::10")}}, {3, {ip4("198.51.100.7"), {}}}};
}

TEST(Router, DefaultRouteGivesInterfaceGatewayAndFirstAddress) {
  Router router(interfaces(), addresses(), {viaGateway(2, "192.0.2.1", 100)}, {});
  auto route = router.RouteWithSrc({}, {}, ip("0.0.0.0"));
  ASSERT_TRUE(route) << route.error().what();
  EXPECT_EQ(route->iface.Name, "eth0");
  EXPECT_EQ(IPToString(route->gateway), "192.0.2.1");
  EXPECT_EQ(IPToString(route->preferredSrc), "192.0.2.10");
}

// Routes are tried in ascending Priority. The first specific match wins, while among defaults the
// last one tried wins: with 100 on eth0 and 600 on wlan0, the answer is wlan0.
TEST(Router, TriesRoutesByPriorityAndDefaultsLast) {
  struct Case {
    const char* name;
    std::vector<RouteInfo> routes;
    const char* dst;
    const char* iface;
  } cases[] = {
      {"of two defaults the later in priority order wins",
       {viaGateway(3, "198.51.100.1", 600), viaGateway(2, "192.0.2.1", 100)}, "0.0.0.0", "wlan0"},
      {"priority order, not longest prefix",
       {toNetwork(3, prefix("10.1.0.0", 16), 100), toNetwork(2, prefix("10.0.0.0", 8), 0)},
       "10.1.2.3", "eth0"},
      {"a specific route beats any default",
       {viaGateway(2, "192.0.2.1", 0), toNetwork(3, prefix("10.0.0.0", 8), 900)}, "10.9.9.9",
       "wlan0"},
      {"mapped addresses are looked up among IPv4 routes",
       {toNetwork(3, prefix("10.0.0.0", 8), 5)}, "::ffff:10.1.2.3", "wlan0"},
  };
  for (auto& c : cases) {
    Router router(interfaces(), addresses(), c.routes, {});
    auto route = router.RouteWithSrc({}, {}, ip(c.dst));
    ASSERT_TRUE(route) << c.name;
    EXPECT_EQ(route->iface.Name, c.iface) << c.name;
  }
}

TEST(Router, SkipsRoutesForOtherInputsAndSources) {
  RouteInfo fromWlan = toNetwork(3, prefix("10.0.0.0", 8), 0);
  fromWlan.InputIface = 3;
  RouteInfo fromSource = toNetwork(3, prefix("10.0.0.0", 8), 1);
  fromSource.Src = prefix("172.16.0.0", 12);
  Router router(interfaces(), addresses(), {fromWlan, fromSource, toNetwork(2, prefix("10.0.0.0", 8), 2)}, {});

  EXPECT_EQ(router.RouteWithSrc({}, {}, ip("10.1.1.1"))->iface.Name, "eth0");
  EXPECT_EQ(router.RouteWithSrc({0x02, 0, 0, 0, 0, 0x03}, {}, ip("10.1.1.1"))->iface.Name, "wlan0");
  // No interface has this hardware address, so the lookup behaves as if none was given and the
  // route bound to wlan0's input is skipped.
  EXPECT_EQ(router.RouteWithSrc({0x02, 0, 0, 0, 0, 0x09}, {}, ip("10.1.1.1"))->iface.Name, "eth0");
  EXPECT_EQ(router.RouteWithSrc({}, ip("172.16.5.5"), ip("10.1.1.1"))->iface.Name, "wlan0");
  EXPECT_EQ(router.RouteWithSrc({}, ip("172.32.0.1"), ip("10.1.1.1"))->iface.Name, "eth0");
}

TEST(Router, ReportsMissingRoutesAndBadDestinations) {
  Router empty(interfaces(), addresses(), {}, {});
  EXPECT_EQ(empty.RouteWithSrc({}, {}, ip("0.0.0.0")).error().what(), "no route found for 0.0.0.0");
  EXPECT_EQ(empty.RouteWithSrc({}, {}, ip("2001:db8::1")).error().what(),
            "no route found for 2001:db8::1");
  // Five bytes match neither address length, four or sixteen, which is reported differently from a
  // missing route.
  EXPECT_EQ(empty.RouteWithSrc({}, {}, IP{1, 2, 3, 4, 5}).error().what(),
            "IP is not valid as IPv4 or IPv6");

  // A route may name an interface absent from the table: the lookup still succeeds, with a blank
  // interface and no preferred source.
  Router unknownInterface({}, {}, {toNetwork(42, prefix("10.0.0.0", 8), 0)}, {});
  auto route = unknownInterface.RouteWithSrc({}, {}, ip("10.0.0.1"));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->iface.Name, "");
  EXPECT_EQ(route->iface.Index, 0);
  EXPECT_TRUE(route->preferredSrc.empty());
}

TEST(Router, UsesIPv6RoutesAndAddressesForIPv6Destinations) {
  RouteInfo v6 = toNetwork(2, prefix6("2001:db8::", 32), 0);
  Router router(interfaces(), addresses(), {}, {v6});
  auto route = router.RouteWithSrc({}, {}, ip("2001:db8::99"));
  ASSERT_TRUE(route);
  EXPECT_EQ(IPToString(route->preferredSrc), "2001:db8::10");
  EXPECT_FALSE(router.RouteWithSrc({}, {}, ip("2001:db9::1")));
}

TEST(Prefix, ContainsOnlyAddressesOfItsFamily) {
  Prefix net = prefix("10.0.0.0", 8);
  EXPECT_TRUE(net.Contains(ip("10.255.0.1")));
  EXPECT_TRUE(net.Contains(ip4("10.255.0.1")));
  EXPECT_FALSE(net.Contains(ip("11.0.0.1")));
  EXPECT_FALSE(net.Contains(ip("::a00:1")));
  EXPECT_FALSE(net.Contains({}));
  EXPECT_TRUE(prefix("0.0.0.0", 0).Contains(ip("203.0.113.9")));
  EXPECT_FALSE(Prefix::Make(ip4("10.0.0.0"), 33));
  EXPECT_FALSE(Prefix{}.Contains(ip("10.0.0.1")));
}

}  // namespace
}  // namespace quorvel::util
