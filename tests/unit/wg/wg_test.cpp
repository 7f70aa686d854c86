/*
 * Checks address parsing on its own, then how a WgIface takes its settings and behaves before it
 * has been created. New validates the address and copies the settings into the object; the search
 * for a WireGuard implementation is left to Create. The fixture's scratch files stand in for the
 * system paths, so forwarding and module checks do not touch the real host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace quorvel::wg {
namespace {

using testing::ClientFixture;
using testing::TempDir;

TEST(ParseAddress, AcceptsHostAddressesByTheirText) {
  struct Case {
    std::string text, string, network;
  } cases[] = {
      {"198.18.0.1/15", "198.18.0.1/15", "198.18.0.0/15"},
      {"10.8.0.10/24", "10.8.0.10/24", "10.8.0.0/24"},
      {"fd00::1/64", "fd00::1/64", "fd00::/64"},
  };
  for (const auto& c : cases) {
    auto address = parseAddress(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->String(), c.string);
    EXPECT_EQ(address->Network.String(), c.network);
  }
}

TEST(ParseAddress, Refusals) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"198.18.0.0/15", "198.18.0.0 must be a ip address"},
      {"10.0.0.255/16", "10.0.0.255 must be a ip address"},
      {"10.8.1.0/16", "10.8.1.0 must be a ip address"},
      {"198.18.0.1", "invalid CIDR address: 198.18.0.1"},
      {"198.18.0.1/33", "invalid CIDR address: 198.18.0.1/33"},
      {"198.18.0.1/", "invalid CIDR address: 198.18.0.1/"},
      {"nonsense/8", "invalid CIDR address: nonsense/8"},
  };
  for (const auto& c : cases) {
    auto address = parseAddress(c.text);
    ASSERT_FALSE(address) << c.text;
    EXPECT_EQ(address.error().message, c.error);
  }
}

TEST(IPNetContains, SameFamilyOnly) {
  auto net = parseCIDR("198.18.0.1/15")->Network;
  EXPECT_TRUE(net.Contains(*util::ParseIP("198.19.255.255")));
  EXPECT_FALSE(net.Contains(*util::ParseIP("198.20.0.0")));
  EXPECT_FALSE(net.Contains(*util::ParseIP("::1")));
  auto v6 = parseCIDR("fd00::1/64")->Network;
  EXPECT_TRUE(v6.Contains(*util::ParseIP("fd00::ffff")));
  EXPECT_FALSE(v6.Contains(*util::ParseIP("10.0.0.1")));
}

class WgIfaceTest : public ClientFixture {};

TEST_F(WgIfaceTest, NewTakesTheSettings) {
  EXPECT_EQ(iface->Name, "quorvel");
  EXPECT_EQ(iface->Device, "eth0");
  EXPECT_EQ(iface->AdminPort, 50121);
  EXPECT_EQ(iface->Port, 50120);
  EXPECT_EQ(iface->MTU, 1420);
  EXPECT_EQ(iface->Address.String(), "198.18.0.1/15");
  EXPECT_EQ(iface->Interface, nullptr);

  // This is the pool's network address, which parseAddress refuses, and New fails with it.
  settings.WgAddress = "198.18.0.0/15";
  EXPECT_FALSE(WgIface::New(settings));
}

TEST_F(WgIfaceTest, ProxyPortIsTheTextAfterTheLastColon) {
  // Without any colon the port falls back to 50122, whereas "host:" has a colon with nothing after
  // it and gives an empty port. "[::]:9000" shows why the last colon counts.
  struct Case {
    std::string address, port;
  } cases[] = {
      {":50122", "50122"}, {"0.0.0.0:8443", "8443"}, {"[::]:9000", "9000"},
      {"nocolon", "50122"}, {"", "50122"},          {"host:", ""},
  };
  for (const auto& c : cases) {
    settings.WgProxyAddress = c.address;
    EXPECT_EQ(make(settings)->ProxyPort, c.port) << c.address;
  }
}

// Forwarding belongs to whoever turned it on: an object that never turned it on leaves it be.
TEST_F(WgIfaceTest, CloseOfAnObjectNeverCreatedTouchesNothing) {
  std::string forward = dir.write("ip_forward", "1\n");
  // Closing twice must succeed both times.
  EXPECT_TRUE(iface->Close());
  EXPECT_TRUE(iface->Close());
  EXPECT_EQ(TempDir::read(forward), "1\n");
}

TEST_F(WgIfaceTest, CreateWithoutWireguardOrTun) {
  // The fixture's module root is empty and the probe says no: no kernel WireGuard; with the TUN
  // device path missing too, there is nothing to build on.
  Host host{.modules = ModuleLoader({dir.file("modules"), dir.file("proc-modules"), dir.file("no-tun")},
                                    systemModuleKernel(), [] { return false; }),
            .openClient = device.opener(),
            .ipForwardPath = dir.file("ip_forward"),
            .searchPath = dir.file("bin"),
            .out = &out};
  auto made = WgIface::New(settings, std::move(host));
  ASSERT_TRUE(made);
  // New succeeds on such a host, because support is looked for only here.
  auto created = (*made)->Create();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "couldn't check or load tun module");
}

}  // namespace
}  // namespace quorvel::wg
