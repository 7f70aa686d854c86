// A client's own settings and preshared key: what reaches the file, the live peer, the routes and
// the document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace quorvel::wg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::allowedText;

class PeerSettingsTest : public testing::ClientFixture {
 protected:
  const wgctl::Peer* live(const Peer& peer) {
    auto key = util::Key::Parse(peer.PrivateKey)->PublicKey();
    auto found = std::ranges::find(device.state.peers, *key, &wgctl::Peer::publicKey);
    return found == device.state.peers.end() ? nullptr : &*found;
  }
  std::string document(const Peer& peer) { return iface->GetPeerConfig(peer.Id)->document; }
  // The refusal of a change, or nothing when it was made; a failure of another kind fails the test.
  std::optional<Refusal> change(const Peer& peer, PeerSettingsChange settings) {
    auto result = iface->SetPeerSettings(peer.Id, settings);
    if (result) return std::nullopt;
    EXPECT_EQ(result.error().fault, Fault::Refused) << result.error().what();
    return Refusal{result.error().field, result.error().what()};
  }
};

TEST_F(PeerSettingsTest, OwnSettingsReachTheDocumentAndTheLivePeerAndFallBackWhenCleared) {
  Peer peer = add("router");
  ASSERT_EQ(change(peer, {.AllowedIPs = "10.9.0.0/16", .DNS = "10.9.0.53", .MTU = 1380, .Keepalive = 7,
                          .Networks = "192.168.50.0/24, 192.168.51.0/24"}),
            std::nullopt);
  EXPECT_THAT(document(peer), HasSubstr("DNS = 10.9.0.53\nMTU = 1380\n"));
  EXPECT_THAT(document(peer), HasSubstr("AllowedIPs = 10.9.0.0/16\nPersistentKeepalive = 7\n"));
  EXPECT_EQ(allowedText(*live(peer)), "198.18.0.2/32, 192.168.50.0/24, 192.168.51.0/24");
  EXPECT_EQ(live(peer)->persistentKeepaliveInterval, std::chrono::seconds(7));
  EXPECT_THAT(routes, ElementsAre("+192.168.50.0/24", "+192.168.51.0/24"));
  Peer stored = this->stored()[0];
  EXPECT_EQ(stored.DNS, "10.9.0.53");
  EXPECT_EQ(stored.Keepalive, 7);

  // Disabled, the networks lose their routes; enabled again, they get them back.
  routes.clear();
  ASSERT_TRUE(iface->SetPeer(peer.Id, "disable", "", ""));
  ASSERT_TRUE(iface->SetPeer(peer.Id, "enable", "", ""));
  EXPECT_THAT(routes, ElementsAre("-192.168.50.0/24", "-192.168.51.0/24", "+192.168.50.0/24", "+192.168.51.0/24"));

  // Cleared, every setting is the server's again.
  routes.clear();
  ASSERT_EQ(change(peer, {.AllowedIPs = "", .DNS = "", .MTU = std::optional<int64_t>(), .Keepalive = std::optional<int64_t>(),
                          .Networks = ""}),
            std::nullopt);
  EXPECT_THAT(document(peer), HasSubstr("DNS = 8.8.8.8\nMTU = 1420\n"));
  EXPECT_THAT(document(peer), HasSubstr("AllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n"));
  EXPECT_EQ(allowedText(*live(peer)), "198.18.0.2/32");
  EXPECT_EQ(live(peer)->persistentKeepaliveInterval, std::chrono::seconds(25));
  EXPECT_THAT(routes, ElementsAre("-192.168.50.0/24", "-192.168.51.0/24"));
  EXPECT_THAT(encodePeers(this->stored()).value(), ::testing::Not(HasSubstr("\"dns\"")));

  // Deleting a client takes its routes away.
  ASSERT_EQ(change(peer, {.Networks = "172.20.0.0/16"}), std::nullopt);
  routes.clear();
  ASSERT_TRUE(iface->DelPeer(peer.Id));
  EXPECT_THAT(routes, ElementsAre("-172.20.0.0/16"));
}

TEST_F(PeerSettingsTest, RefusalsNameTheFieldAndChangeNothing) {
  Peer first = add("first");
  Peer second = add("second");
  ASSERT_EQ(change(first, {.Networks = "192.168.50.0/24"}), std::nullopt);
  const std::string before = encodePeers(stored()).value();
  routes.clear();
  struct Case {
    PeerSettingsChange change;
    const char* field;
    const char* message;
  };
  const Case cases[] = {
      {{.Networks = "198.18.4.0/24"}, "networks", "198.18.4.0/24 overlaps the client network 198.18.0.0/15"},
      {{.Networks = "0.0.0.0/0"}, "networks", "0.0.0.0/0 is the default route, which stays with this host"},
      {{.Networks = "10.77.0.0/24"}, "networks", "10.77.0.0/24 overlaps 10.77.0.0/24, routed by this host through eth0"},
      {{.Networks = "192.168.50.128/25"}, "networks", "192.168.50.128/25 overlaps 192.168.50.0/24, routed to client first"},
      {{.Networks = "192.168.0.0/16"}, "networks", "192.168.0.0/16 overlaps 192.168.50.0/24, routed to client first"},
      {{.Networks = "192.168.60.1/24"}, "networks", "192.168.60.1/24 has host bits set: a network starts at its first address"},
      {{.Networks = "lan"}, "networks", "\"lan\" is not a network in CIDR form, such as 10.0.0.0/24"},
      {{.AllowedIPs = "10.0.0.0/8,"}, "allowedIPs", "\"\" is not a network in CIDR form, such as 10.0.0.0/24"},
      {{.DNS = "dns.example"}, "dns", "DNS must be a comma-separated list of IP addresses; \"dns.example\" is not one"},
      {{.MTU = 576}, "mtu", "MTU must be between 1280 and 9000"},
      {{.Keepalive = 65536}, "keepalive", "Persistent keepalive must be between 0 and 65535"},
      // A good value beside a refused one is not kept either.
      {{.DNS = "10.0.0.53", .MTU = 9001}, "mtu", "MTU must be between 1280 and 9000"},
  };
  for (const Case& c : cases) {
    auto refused = change(second, c.change);
    ASSERT_TRUE(refused) << c.message;
    EXPECT_EQ(refused->field, c.field);
    EXPECT_EQ(refused->message, c.message);
  }
  EXPECT_EQ(encodePeers(stored()).value(), before);
  EXPECT_TRUE(routes.empty());
  // The client's own networks may change to ones that overlap its old ones.
  EXPECT_EQ(change(first, {.Networks = "192.168.50.0/23"}), std::nullopt);

  auto unknown = iface->SetPeerSettings("nobody", {.DNS = "1.1.1.1"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().fault, Fault::NotFound);
  EXPECT_EQ(unknown.error().what(), "Client not found");
  EXPECT_EQ(iface->SetPresharedKey("nobody", true).error().fault, Fault::NotFound);
}

// A network stored before the host took it (or written by hand) is not routed when the client goes
// live again, and leaves the client's other networks routed.
TEST_F(PeerSettingsTest, StoredNetworksThatTheHostNowTakesAreNotRouted) {
  Peer peer = add("router");
  ASSERT_EQ(change(peer, {.Networks = "192.168.50.0/24, 172.20.0.0/16"}), std::nullopt);
  hostNetworks.routes.push_back({{{172, 20, 0, 0}, 16}, 2});  // the host has taken it since
  auto peers = stored();
  peers[0].Networks = "172.20.0.0/16, 192.168.50.0/24, 0.0.0.0/0, 127.0.0.0/8";
  ASSERT_TRUE(savePeers(peers));
  routes.clear();
  ASSERT_TRUE(iface->SetPeer(peer.Id, "disable", "", ""));
  ASSERT_TRUE(iface->SetPeer(peer.Id, "enable", "", ""));
  // Deleting goes through the server's link only, so every stored network is asked for.
  EXPECT_THAT(routes, ElementsAre("-172.20.0.0/16", "-192.168.50.0/24", "-0.0.0.0/0", "-127.0.0.0/8",
                                  "+192.168.50.0/24"));
}

TEST_F(PeerSettingsTest, PresharedKeyReachesTheLivePeerAndTheDocument) {
  Peer peer = add("phone");
  ASSERT_TRUE(iface->SetPresharedKey(peer.Id, true));
  std::string psk = stored()[0].PreSharedKey;
  ASSERT_TRUE(util::Key::Parse(psk));
  EXPECT_EQ(live(peer)->presharedKey.ToBase64(), psk);
  EXPECT_THAT(document(peer), HasSubstr("PublicKey = " + util::Key::Parse(config::testing::kServerKey)->PublicKey()->ToBase64() +
                                        "\nPresharedKey = " + psk + "\nAllowedIPs = "));
  // A disabled client keeps it for when it is enabled again.
  ASSERT_TRUE(iface->SetPeer(peer.Id, "disable", "", ""));
  ASSERT_TRUE(iface->SetPeer(peer.Id, "enable", "", ""));
  EXPECT_EQ(live(peer)->presharedKey.ToBase64(), psk);
  ASSERT_TRUE(iface->SetPresharedKey(peer.Id, false));
  EXPECT_EQ(stored()[0].PreSharedKey, "");
  EXPECT_EQ(live(peer)->presharedKey, util::Key{});
  EXPECT_THAT(document(peer), ::testing::Not(HasSubstr("PresharedKey")));
}

// With IPv6 on, a client's networks join both of its addresses on the live peer, and the IPv6 pool
// is as closed to them as the IPv4 one.
TEST_F(PeerSettingsTest, DualStackKeepsBothAddressesAndRefusesTheIPv6Pool) {
  settings.WgAddress6 = "fd00:1234:5678::1/64";
  saveSettings();
  iface = make(settings);
  Peer peer = add("router");
  ASSERT_EQ(change(peer, {.Keepalive = 9, .Networks = "192.168.50.0/24, fd99::/64"}), std::nullopt);
  EXPECT_EQ(allowedText(*live(peer)), "198.18.0.2/32, fd00:1234:5678::2/128, 192.168.50.0/24, fd99::/64");
  EXPECT_THAT(routes, ElementsAre("+192.168.50.0/24", "+fd99::/64"));
  ASSERT_TRUE(iface->SetPresharedKey(peer.Id, true));
  EXPECT_THAT(document(peer), HasSubstr("Address = 198.18.0.2/15, fd00:1234:5678::2/64\n"));
  EXPECT_THAT(document(peer), HasSubstr("PresharedKey = " + stored()[0].PreSharedKey + "\n"));

  // Changing the IPv6 address keeps the client's networks, keepalive and key on the live peer.
  ASSERT_TRUE(iface->SetPeerAddress6(peer.Id, "fd00:1234:5678::99"));
  EXPECT_EQ(allowedText(*live(peer)), "198.18.0.2/32, fd00:1234:5678::99/128, 192.168.50.0/24, fd99::/64");
  EXPECT_EQ(live(peer)->persistentKeepaliveInterval, std::chrono::seconds(9));
  EXPECT_EQ(live(peer)->presharedKey.ToBase64(), stored()[0].PreSharedKey);

  auto refused = change(peer, {.Networks = "fd00:1234:5678:0:8000::/65"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "fd00:1234:5678:0:8000::/65 overlaps the client network fd00:1234:5678::/64");
}

}  // namespace
}  // namespace quorvel::wg
