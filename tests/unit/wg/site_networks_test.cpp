// The rules for a client's site-to-site networks: those of every record, and the host's own
// routes and addresses, decided on a snapshot of a host with a LAN, a default route and the
// server's link.
#include "wg/site_networks.hpp"

#include <gtest/gtest.h>

#include "wg/host_networks.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wg {
namespace {

// One row for either table below. The first test reads networks as a comma-separated list, the
// second as a single network; refusal is the complete expected message.
struct Case {
  const char* networks;
  const char* refusal;  // nullptr: accepted
};

TEST(SiteNetworks, RefuseWhatNoHostMayHandToAClient) {
  const IPNet pools[] = {parseAddress("198.18.0.1/15")->Network, parseAddress6("fd00:1234:5678::1/64")->Network};
  const Case cases[] = {
      {"", nullptr},
      {"192.168.50.0/24, fd99::/64", nullptr},
      {"10.0.0.0/8", nullptr},
      {"2001::/16", nullptr},
      {"192.168.50.0/24,", "\"\" is not a network in CIDR form, such as 10.0.0.0/24"},
      {"192.168.50.1/24", "192.168.50.1/24 has host bits set: a network starts at its first address"},
      {"0.0.0.0/0", "0.0.0.0/0 is the default route, which stays with this host"},
      {"10.0.0.0/8, ::/0", "::/0 is the default route, which stays with this host"},
      {"0.0.0.0/1", "0.0.0.0/1 is broader than /8, more than this host can route to one client"},
      {"128.0.0.0/7", "128.0.0.0/7 is broader than /8, more than this host can route to one client"},
      {"2000::/3", "2000::/3 is broader than /16, more than this host can route to one client"},
      {"0.0.0.0/8", "0.0.0.0/8 overlaps the unspecified network 0.0.0.0/8"},
      {"127.0.0.0/8", "127.0.0.0/8 overlaps the loopback network 127.0.0.0/8"},
      {"127.0.0.1/32", "127.0.0.1/32 overlaps the loopback network 127.0.0.0/8"},
      {"169.254.169.0/24", "169.254.169.0/24 overlaps the link-local network 169.254.0.0/16"},
      {"224.0.0.0/8", "224.0.0.0/8 overlaps the multicast network 224.0.0.0/4"},
      {"::/128", "::/128 overlaps the unspecified address ::/128"},
      {"::/16", "::/16 overlaps the unspecified address ::/128"},
      {"::1/128", "::1/128 overlaps the loopback address ::1/128"},
      {"fe80::/64", "fe80::/64 overlaps the link-local network fe80::/10"},
      {"ff02::/16", "ff02::/16 overlaps the multicast network ff00::/8"},
      {"::ffff:127.0.0.0/104", "::ffff:127.0.0.0/104 overlaps the IPv4-mapped network ::ffff:0:0/96"},
      {"::ffff:127.0.0.0/8", "::ffff:127.0.0.0/8 overlaps the loopback network 127.0.0.0/8"},
      // The pools hold the server's own addresses.
      {"198.18.0.1/32", "198.18.0.1/32 overlaps the client network 198.18.0.0/15"},
      {"198.0.0.0/8", "198.0.0.0/8 overlaps the client network 198.18.0.0/15"},
      {"fd00:1234:5678::1/128", "fd00:1234:5678::1/128 overlaps the client network fd00:1234:5678::/64"},
  };
  for (const Case& c : cases) {
    auto parsed = parseSiteNetworks(c.networks, pools);
    if (c.refusal == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(parsed) << c.networks << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.networks;
      EXPECT_EQ(parsed.error(), c.refusal);
    }
  }
  auto parsed = parseSiteNetworks("192.168.50.0/24, ::ffff:10.9.0.0/16", pools);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(wgctl::formatNetwork(parsed->at(1)), "10.9.0.0/16");
  EXPECT_EQ(parsed->at(1).address.size(), 4u);
}

// The result is dereferenced unchecked, so the text must be a valid network.
wgctl::IpNetwork net(const char* text) { return *wgctl::parseNetwork(text); }

TEST(HostNetworks, ARouteOrAnAddressOnAnotherDeviceIsTheHostsOwn) {
  const HostNetworks host{
      .links = {{1, "lo"}, {2, "eth0"}, {7, "quorvel"}},
      .routes = {{net("0.0.0.0/0"), 2},
                 {net("10.77.0.0/24"), 2},
                 {net("10.99.0.0/16"), 0},  // a blackhole: no device, still the host's
                 {net("198.18.0.0/15"), 7},
                 {net("192.168.50.0/24"), 7},  // a client's, routed by the server
                 {net("::/0"), 2},
                 {net("2001:db8:1::/64"), 2}},
      .addresses = {{{127, 0, 0, 1}, 1}, {{10, 77, 0, 5}, 2}, {{203, 0, 113, 7}, 2}, {{198, 18, 0, 1}, 7},
                    {net("2001:db8:2::9/128").address, 2}}};
  const Case cases[] = {
      {"10.77.0.0/24", "10.77.0.0/24 overlaps 10.77.0.0/24, routed by this host through eth0"},
      {"10.77.0.128/25", "10.77.0.128/25 overlaps 10.77.0.0/24, routed by this host through eth0"},
      {"10.0.0.0/8", "10.0.0.0/8 overlaps 10.77.0.0/24, routed by this host through eth0"},
      {"10.99.3.0/24", "10.99.3.0/24 overlaps 10.99.0.0/16, a route of this host"},
      {"203.0.113.0/24", "203.0.113.0/24 holds 203.0.113.7, an address of this host on eth0"},
      {"2001:db8::/32", "2001:db8::/32 overlaps 2001:db8:1::/64, routed by this host through eth0"},
      {"2001:db8:2::/64", "2001:db8:2::/64 holds 2001:db8:2::9, an address of this host on eth0"},
      // The default route overlaps everything; what the server's own link carries is its own.
      {"192.168.60.0/24", nullptr},
      {"192.168.50.0/23", nullptr},
      {"fd99::/64", nullptr},
  };
  for (const Case& c : cases) {
    auto conflict = hostConflict(net(c.networks), host, "quorvel");
    if (c.refusal == nullptr) {
      EXPECT_EQ(conflict, std::nullopt) << c.networks;
    } else {
      // With value_or, a conflict that was not found fails as a readable mismatch instead of
      // reading an empty optional.
      EXPECT_EQ(conflict.value_or("(none)"), c.refusal);
    }
  }
  // With no link of that name yet, nothing on any link is the server's.
  EXPECT_EQ(hostConflict(net("192.168.50.0/24"), host, "other").value_or("(none)"),
            "192.168.50.0/24 overlaps 192.168.50.0/24, routed by this host through quorvel");
}

}  // namespace
}  // namespace quorvel::wg
