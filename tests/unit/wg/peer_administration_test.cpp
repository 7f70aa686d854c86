// Expiry, restore and import on the interface object over an in-memory device.
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>

#include "client_fixture.hpp"

namespace quorvel::wg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ClientFixture;

// Gives the tests the raw text of files below the fixture's folder, so they can check what was
// written and not just what the interface object reports.
class PeerAdmin : public ClientFixture {
 protected:
  // Reads the whole stream buffer, line breaks included, so two results can be compared as
  // complete file contents. A file that cannot be opened yields an empty text, and a check that
  // something is absent would then pass as well.
  std::string fileText(const std::string& name) {
    std::ifstream in(dir.file(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(PeerAdmin, ExpiredClientsLeaveTheInterfaceAndTheFile) {
  Peer alice = add("alice");
  Peer bob = add("bob");
  EXPECT_THAT(fileText("conf/peers.json"), Not(HasSubstr("expiresAt")));
  // One moment serves the whole test, so the outcome does not hang on how long the calls take:
  // alice expired one second before it, bob has an hour left.
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(*iface->SetPeerExpiry(alice.Id, now - std::chrono::seconds(1)));
  ASSERT_TRUE(*iface->SetPeerExpiry(bob.Id, now + std::chrono::hours(1)));
  // An unknown id is a call that succeeds with the value false, not an error, hence the
  // dereference. SetPeer differs here: it fails with NotFound.
  EXPECT_FALSE(*iface->SetPeerExpiry("nobody", now));
  EXPECT_THAT(fileText("conf/peers.json"), HasSubstr("\"expiresAt\""));

  auto disabled = iface->DisableExpired(now);
  ASSERT_TRUE(disabled) << disabled.error().message;
  ASSERT_EQ(disabled->size(), 1u);
  EXPECT_EQ((*disabled)[0].Id, alice.Id);
  EXPECT_EQ(device.peerOf(alice.PrivateKey), nullptr);
  EXPECT_NE(device.peerOf(bob.PrivateKey), nullptr);
  EXPECT_FALSE(stored()[0].Enabled);
  // The expiry time stays in the record after the client is disabled. A second pass must therefore
  // look at Enabled as well as at the time, or it would report alice again.
  EXPECT_TRUE(stored()[0].ExpiresAt);
  EXPECT_TRUE(stored()[1].Enabled);
  EXPECT_TRUE(iface->DisableExpired(now)->empty());  // already disabled: nothing more
}

TEST_F(PeerAdmin, ExpiryThatTheInterfaceRefusesLeavesTheClientEnabled) {
  Peer alice = add("alice");
  auto now = std::chrono::system_clock::now();
  // An expiry equal to the moment passed to DisableExpired already counts as expired; the last
  // line of this test relies on that.
  ASSERT_TRUE(*iface->SetPeerExpiry(alice.Id, now));
  device.refuse = "device busy";
  EXPECT_FALSE(iface->DisableExpired(now));
  // The record must stay enabled while the device still has the client. If it were marked
  // disabled, the retry below would pass over it and the client would stay on the interface.
  EXPECT_TRUE(stored()[0].Enabled);
  device.refuse.reset();
  EXPECT_EQ(iface->DisableExpired(now)->size(), 1u);
}

TEST_F(PeerAdmin, RestoreReplacesClientsAndServerKeyButNotThePassword) {
  Peer old = add("old");
  auto state = iface->Stored();
  ASSERT_TRUE(state);
  // Starts from a copy of the current state, so the settings not changed here keep valid values
  // and the outcome depends on the edited ones.
  StoredState restored = *state;
  restored.settings.WgPrivateKey = util::Key::GeneratePrivate()->ToBase64();
  restored.settings.Password = "from the backup";
  restored.settings.WgDNS = "9.9.9.9";
  Peer kept = restored.peers[0];
  kept.Id = "11111111-1111-4111-8111-111111111111";
  kept.PrivateKey = util::Key::GeneratePrivate()->ToBase64();
  kept.Address = "198.18.0.50";
  Peer off = kept;
  off.Id = "22222222-2222-4222-8222-222222222222";
  off.PrivateKey = util::Key::GeneratePrivate()->ToBase64();
  off.Address = "198.18.0.51";
  off.Enabled = false;
  restored.peers = {kept, off};

  ASSERT_TRUE(iface->Restore(restored));
  EXPECT_EQ(device.state.privateKey, *util::Key::Parse(restored.settings.WgPrivateKey));
  // Two clients are restored but one goes live, because the second is disabled. Both must still be
  // in the file, as the stored count of two checks.
  ASSERT_EQ(device.state.peers.size(), 1u);
  EXPECT_NE(device.peerOf(kept.PrivateKey), nullptr);
  EXPECT_EQ(device.peerOf(old.PrivateKey), nullptr);
  ASSERT_EQ(stored().size(), 2u);
  auto settingsNow = config::LoadOrCreate();
  EXPECT_EQ(settingsNow->WgDNS, "9.9.9.9");
  // The restored state carried another password, so equality with the fixture's own shows that
  // this one setting was left out while WgDNS and the server key were taken over.
  EXPECT_EQ(settingsNow->Password, settings.Password);
}

TEST_F(PeerAdmin, RestoreThatTheInterfaceRefusesChangesNothing) {
  Peer old = add("old");
  std::string peersBefore = fileText("conf/peers.json");
  std::string configBefore = fileText("conf/config.json");
  StoredState restored = *iface->Stored();
  restored.settings.WgDNS = "9.9.9.9";
  // An empty client list would remove the existing client, so the unchanged peers file below
  // really shows that the refused restore had no effect on it.
  restored.peers.clear();
  device.refuse = "device busy";
  EXPECT_FALSE(iface->Restore(restored));
  EXPECT_EQ(fileText("conf/peers.json"), peersBefore);
  EXPECT_EQ(fileText("conf/config.json"), configBefore);

  // A client network the host routes through another device is refused before anything is written.
  device.refuse.reset();
  restored.peers = iface->Stored()->peers;
  // The first network is acceptable and the second collides, so the list has to be checked past
  // its first entry. The error then names the client and the network at fault.
  restored.peers[0].Networks = "192.168.50.0/24, 10.77.0.0/24";
  // Emptied beforehand so that the check at the end can tell whether the refused restore added a
  // route.
  routes.clear();
  auto refused = iface->Restore(restored);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, Fault::Refused);
  EXPECT_EQ(refused.error().what(), "client old: 10.77.0.0/24 overlaps 10.77.0.0/24, routed by this host through eth0");
  EXPECT_EQ(fileText("conf/peers.json"), peersBefore);
  EXPECT_EQ(fileText("conf/config.json"), configBefore);
  EXPECT_TRUE(routes.empty());
}

TEST_F(PeerAdmin, ImportKeepsUsableAddressesAndSkipsDuplicates) {
  Peer alice = add("alice");  // 198.18.0.2
  auto key = [] { return util::Key::GeneratePrivate()->ToBase64(); };
  std::string other = key();
  std::string alicePublic = util::Key::Parse(alice.PrivateKey)->PublicKey()->ToBase64();
  // The order of the rows matters, since free addresses are given out as the list is worked
  // through. Alice holds .2, so laptop gets .3, taken gets .4 and tablet gets .5; the four skipped
  // rows in between use up no address, and phone's .77 does not move the search forward.
  std::vector<IncomingPeer> incoming = {
      {"phone", key(), "", "198.18.0.77", ""},
      {"laptop", key(), "", "10.8.0.3", ""},          // outside the network: next free address
      {"taken", key(), "", "198.18.0.2", ""},         // alice's address: next free address
      {"copy", alice.PrivateKey, "", "", ""},         // alice's key
      {"alice", key(), "", "", ""},                   // alice's name
      {"known", key(), alicePublic, "", ""},           // new key; known there by alice's
      {"broken", "not a key", "", "", ""},
      {"tablet", other, "", "", ""},
  };
  auto outcome = iface->ImportPeers(incoming);
  ASSERT_TRUE(outcome) << outcome.error().message;
  std::map<std::string, std::string> addresses;
  for (const Peer& peer : outcome->imported) addresses[peer.Name] = peer.Address;
  EXPECT_EQ(addresses, (std::map<std::string, std::string>{{"phone", "198.18.0.77"},
                                                           {"laptop", "198.18.0.3"},
                                                           {"taken", "198.18.0.4"},
                                                           {"tablet", "198.18.0.5"}}));
  std::vector<std::string> reasons;
  for (const SkippedPeer& skipped : outcome->skipped) reasons.push_back(skipped.name + ": " + skipped.reason);
  // Skipped entries are compared in input order, whereas the imported ones went through a map and
  // are compared by name alone. One bad entry costs itself and not the rest of the import.
  EXPECT_THAT(reasons, ::testing::ElementsAre("copy: a client with this key exists",
                                              "alice: a client with this name exists",
                                              "known: a client with this key exists",
                                              "broken: invalid private key"));
  // Alice plus the four imported clients; the other four of the eight entries leave no record.
  EXPECT_EQ(stored().size(), 5u);
  EXPECT_NE(device.peerOf(other), nullptr);
}

class DualStackAdmin : public PeerAdmin {
 protected:
  // The IPv6 network goes into the settings before the base set-up runs, so that it is there from
  // the start. Elsewhere a changed server address is followed by making the interface object
  // again.
  void SetUp() override {
    settings.WgAddress6 = "fd00:1234:5678::1/64";
    PeerAdmin::SetUp();
  }
};

TEST_F(DualStackAdmin, ImportedClientsGetAnIPv6AddressToo) {
  Peer alice = add("alice");  // fd00:1234:5678::2
  std::string phone = util::Key::GeneratePrivate()->ToBase64();
  // The entry brings an IPv4 address but no IPv6 one. The missing half comes from the pool: alice
  // has ::2, so phone gets ::3, whatever its IPv4 address ends in.
  std::vector<IncomingPeer> incoming = {{"phone", phone, "", "198.18.0.77", ""}};
  auto outcome = iface->ImportPeers(incoming);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(outcome->imported.size(), 1u);
  EXPECT_EQ(outcome->imported[0].Address6, "fd00:1234:5678::3");
  EXPECT_EQ(stored()[1].Address6, "fd00:1234:5678::3");
  // On the device a client may use just its own two addresses, so they appear as single hosts, /32
  // and /128, and not with the network's prefix lengths.
  EXPECT_EQ(testing::allowedText(*device.peerOf(phone)), "198.18.0.77/32, fd00:1234:5678::3/128");
}

}  // namespace
}  // namespace quorvel::wg
