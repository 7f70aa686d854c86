/*
 * Drives adding, changing and deleting clients through the interface object and compares two
 * places after the calls: the in-memory device and the stored client file. The rule behind most
 * tests is that both tell the same story, also when a call fails halfway. Failures are staged with
 * device.refuse, with the afterConfigure hook that runs once the device has changed, or by
 * damaging files on disk. Settings written with saveSettings reach the running object at its next
 * call, while a new server address needs a new object from make.
 */
#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace quorvel::wg {
namespace {

using ::testing::HasSubstr;
using testing::ClientFixture;

class PeerOps : public ClientFixture {};

TEST_F(PeerOps, NewClientGetsNextAddressFreshKeysAndIsLive) {
  Peer first = add("alice");
  EXPECT_EQ(first.Address, "198.18.0.2");
  EXPECT_EQ(first.Name, "alice");
  EXPECT_EQ(first.Id.size(), 36u);
  // In the 36-character UUID form, position 14 follows groups of 8 and 4 digits and two hyphens,
  // and holds the version digit; 4 means a random UUID.
  EXPECT_EQ(first.Id[14], '4');
  EXPECT_EQ(first.PreSharedKey, "");
  EXPECT_EQ(first.AllowedIPs, "0.0.0.0/0, ::/0");
  EXPECT_TRUE(first.Enabled);
  EXPECT_LE(first.CreatedAt, first.UpdatedAt);
  EXPECT_TRUE(util::Key::Parse(first.PrivateKey));

  const wgctl::Peer* live = device.peerOf(first.PrivateKey);
  ASSERT_NE(live, nullptr);
  // The device admits just the client's own address. The AllowedIPs text above is a different
  // value, which goes into the client's document.
  EXPECT_EQ(testing::allowedText(*live), "198.18.0.2/32");
  EXPECT_EQ(live->persistentKeepaliveInterval, std::chrono::seconds(25));

  Peer second = add("bob");
  EXPECT_EQ(second.Address, "198.18.0.3");
  EXPECT_NE(second.Id, first.Id);
  EXPECT_NE(second.PrivateKey, first.PrivateKey);
  ASSERT_EQ(stored().size(), 2u);
  EXPECT_EQ(stored()[1].Id, second.Id);

  ASSERT_TRUE(iface->DelPeer(first.Id));
  EXPECT_EQ(device.peerOf(first.PrivateKey), nullptr);
  // The lowest free address is given out, not the one after the highest: bob still holds .3, but
  // the deleted client's .2 is free again.
  EXPECT_EQ(add("carol").Address, "198.18.0.2");
}

TEST_F(PeerOps, AllowedIPsTextIsTakenFromTheFileAtThatMoment) {
  settings.WgAllowedIPs = "10.0.0.0/8";
  settings.WgPersistentKeepalive = 7;
  // Saving is enough here; the interface object is not made again.
  saveSettings();
  Peer peer = add("alice");
  EXPECT_EQ(peer.AllowedIPs, "10.0.0.0/8");
  EXPECT_EQ(device.peerOf(peer.PrivateKey)->persistentKeepaliveInterval, std::chrono::seconds(7));
}

TEST_F(PeerOps, AddressesEndingInZeroOr255AreSkipped) {
  settings.WgAddress = "198.18.0.253/15";
  iface = make(settings);
  EXPECT_EQ(add("a").Address, "198.18.0.254");
  EXPECT_EQ(add("b").Address, "198.18.1.1");
}

// The pool runs from the address after the server's to the last host address of the network: a
// /29 never hands out its broadcast address.
TEST_F(PeerOps, SmallNetworksRunOut) {
  // Each case gives the server address and the first and last final octet handed out. With the
  // server at .100 the pool is .101 to .254, 154 clients, and nothing below .100 is used. The /29
  // spans .0 to .7, which leaves .2 to .6, five clients.
  const std::tuple<const char*, int, int> cases[] = {{"10.0.0.100/24", 101, 254}, {"10.0.0.1/29", 2, 6}};
  for (const auto& [network, first, last] : cases) {
    SCOPED_TRACE(network);
    // Clears the clients of the previous round, which would otherwise still be counted as stored.
    ASSERT_TRUE(savePeers({}));
    settings.WgAddress = network;
    iface = make(settings);
    // The same name is used for all of them: AddPeer accepts repeated names, which ImportPeers
    // skips.
    for (int i = first; i <= last; ++i) ASSERT_EQ(add("c").Address, "10.0.0." + std::to_string(i));
    auto full = iface->AddPeer("one too many");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "Maximum number of clients reached");
    EXPECT_EQ(stored().size(), static_cast<size_t>(last - first + 1));
  }
}

TEST_F(PeerOps, RefusedByTheInterfaceNothingIsStored) {
  device.refuse = "operation not permitted";
  auto refused = iface->AddPeer("alice");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "received error \"operation not permitted\" while updating peer on interface quorvel "
            "with settings: allowed ips 198.18.0.2/32");
  EXPECT_TRUE(stored().empty());
}

TEST_F(PeerOps, ClientThatCannotBeStoredIsTakenOffTheInterfaceAgain) {
  // The conf folder vanishes right after the peer goes live, so the file cannot be written.
  device.afterConfigure = [this] {
    // Waits until the device holds a peer, so the folder disappears between the device change and
    // the write of the file, the one gap this test is about.
    if (!device.state.peers.empty()) std::filesystem::remove_all(dir.file("conf"));
  };
  auto added = iface->AddPeer("alice");
  ASSERT_FALSE(added);
  EXPECT_TRUE(device.state.peers.empty());
}

TEST_F(PeerOps, DisableRemovesEnableRestoresWithKeepalive) {
  Peer peer = add("alice");
  // The texts after the id are action, name and address; an empty one means that part is not asked
  // for.
  ASSERT_TRUE(iface->SetPeer(peer.Id, "disable", "", ""));
  EXPECT_EQ(device.peerOf(peer.PrivateKey), nullptr);
  EXPECT_FALSE(stored()[0].Enabled);

  // A disabled client is readdressed in the file only; enabling applies the new address.
  ASSERT_TRUE(iface->SetPeer(peer.Id, "", "", "198.18.0.9"));
  EXPECT_EQ(device.peerOf(peer.PrivateKey), nullptr);
  EXPECT_EQ(stored()[0].Address, "198.18.0.9");

  ASSERT_TRUE(iface->SetPeer(peer.Id, "enable", "", ""));
  const wgctl::Peer* live = device.peerOf(peer.PrivateKey);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(testing::allowedText(*live), "198.18.0.9/32");
  // Disabling took the peer off the device entirely, so enabling has to send the keepalive again
  // along with the address.
  EXPECT_EQ(live->persistentKeepaliveInterval, std::chrono::seconds(25));
  EXPECT_TRUE(stored()[0].Enabled);
}

TEST_F(PeerOps, ReaddressOfAnEnabledClientReplacesItsAllowedIP) {
  Peer peer = add("alice");
  ASSERT_TRUE(iface->SetPeer(peer.Id, "", "", "198.18.7.7"));
  // The full list is compared, so the old address must be gone and not merely joined by the new
  // one.
  EXPECT_EQ(testing::allowedText(*device.peerOf(peer.PrivateKey)), "198.18.7.7/32");
  EXPECT_EQ(stored()[0].Address, "198.18.7.7");
}

// Every address a client could not use is refused with its reason; nothing is stored and the
// interface keeps the client's old address.
TEST_F(PeerOps, ReaddressRefusesWhatNoClientCanUse) {
  Peer alice = add("alice");
  Peer bob = add("bob");
  struct Case {
    std::string address, error;
  } cases[] = {
      {"10.9.9.9", "Address 10.9.9.9 is outside the client network 198.18.0.0/15"},
      {"0.0.0.0", "Address 0.0.0.0 is outside the client network 198.18.0.0/15"},
      {"224.0.0.1", "Address 224.0.0.1 is outside the client network 198.18.0.0/15"},
      {"255.255.255.255", "Address 255.255.255.255 is outside the client network 198.18.0.0/15"},
      {"198.18.0.0", "Address 198.18.0.0 is the network address of 198.18.0.0/15"},
      {"198.19.255.255", "Address 198.19.255.255 is the broadcast address of 198.18.0.0/15"},
      {"198.18.0.1", "Address 198.18.0.1 is the server's own address"},
      {"198.18.0.3", "Address 198.18.0.3 is already used by client bob"},
      {"fd00::2", "Address must be an IPv4 address"},
      {"::ffff:198.18.0.9", "Address must be an IPv4 address"},
      {"198.18.0.9/32", "Address must be an IPv4 address"},
      {" 198.18.0.9", "Address must be an IPv4 address"},
      {"198.18.0", "Address must be an IPv4 address"},
      {"not-an-address", "Address must be an IPv4 address"},
  };
  for (const auto& c : cases) {
    auto refused = iface->SetPeer(alice.Id, "", "", c.address);
    ASSERT_FALSE(refused) << c.address;
    EXPECT_EQ(refused.error().fault, Fault::Refused) << c.address;
    EXPECT_EQ(refused.error().what(), c.error);
    EXPECT_EQ(stored()[0].Address, "198.18.0.2");
    // An unchanged time stamp shows that the record was not touched at all, which the address
    // alone would not reveal.
    EXPECT_EQ(stored()[0].UpdatedAt, alice.UpdatedAt);
    EXPECT_EQ(testing::allowedText(*device.peerOf(alice.PrivateKey)), "198.18.0.2/32");
  }
  // Its own address again is no conflict, and a host address below the server's is fine.
  EXPECT_TRUE(iface->SetPeer(alice.Id, "", "", "198.18.0.2"));
  // With the server at .100 the automatic search would begin at .101, but an address chosen by
  // hand may lie below it.
  settings.WgAddress = "10.0.0.100/24";
  iface = make(settings);
  EXPECT_TRUE(iface->SetPeer(alice.Id, "", "", "10.0.0.7"));
  EXPECT_EQ(stored()[0].Address, "10.0.0.7");
}

// A hand-edited client file may hold an address in another spelling; it is still that address.
TEST_F(PeerOps, AddressesCompareAsAddressesNotTexts) {
  Peer alice = add("alice");
  Peer bob = add("bob");
  auto peers = stored();
  // This is the IPv4-mapped IPv6 spelling of bob's own address. SetPeer refuses that spelling as
  // input, yet a stored one must still count as 198.18.0.3.
  peers[1].Address = "::ffff:198.18.0.3";
  ASSERT_TRUE(savePeers(peers));
  auto refused = iface->SetPeer(alice.Id, "", "", "198.18.0.3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Address 198.18.0.3 is already used by client bob");
  // The search for a free address has to read the odd spelling too; comparing texts would give
  // carol bob's .3.
  EXPECT_EQ(add("carol").Address, "198.18.0.4");
}

TEST_F(PeerOps, RenameChangesOnlyTheName) {
  Peer peer = add("alice");
  // A name takes precedence over the other two: the disable action and the new address in the same
  // call are ignored, as the checks below confirm.
  ASSERT_TRUE(iface->SetPeer(peer.Id, "disable", "renamed", "198.18.0.50"));
  Peer renamed = stored()[0];
  EXPECT_EQ(renamed.Name, "renamed");
  EXPECT_EQ(renamed.Address, peer.Address);
  EXPECT_TRUE(renamed.Enabled);
  EXPECT_GT(renamed.UpdatedAt, peer.UpdatedAt);
}

TEST_F(PeerOps, UnknownActionIsRefusedAndChangesNothing) {
  Peer peer = add("alice");
  const std::string before = testing::TempDir::read(peersPath());
  // Actions are matched exactly, case included. The empty one makes a call that asks for nothing,
  // and that is refused with the same message instead of passing as a change.
  for (const char* action : {"Enable", "DISABLE", "on", ""}) {
    auto refused = iface->SetPeer(peer.Id, action, "", "");
    ASSERT_FALSE(refused) << action;
    EXPECT_EQ(refused.error().fault, Fault::Refused);
    EXPECT_EQ(refused.error().what(), "Action must be enable or disable");
  }
  EXPECT_EQ(testing::TempDir::read(peersPath()), before);
}

TEST_F(PeerOps, UnknownIdIsNotFoundAndChangesNothing) {
  Peer peer = add("alice");
  const std::string before = testing::TempDir::read(peersPath());
  // All five calls run before the first result is looked at, so the file comparison at the end
  // covers them together. They go through deletion, action, rename and readdress, since each has
  // to find the client first, and an empty id is just another unknown one.
  const std::vector<PeerResult<void>> results = {
      iface->DelPeer("no-such-id"),
      iface->SetPeer("no-such-id", "disable", "", ""),
      iface->SetPeer("no-such-id", "", "bob", ""),
      iface->SetPeer("no-such-id", "", "", "198.18.0.9"),
      iface->SetPeer("", "enable", "", ""),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fault, Fault::NotFound);
    EXPECT_EQ(result.error().what(), "Client not found");
  }
  EXPECT_EQ(testing::TempDir::read(peersPath()), before);
  EXPECT_NE(device.peerOf(peer.PrivateKey), nullptr);
}

// An administrator's typo in the configuration file does not stop client operations: they go on
// with the settings last read, and each failed read is logged with the file and the parser's error.
TEST_F(PeerOps, ConfigurationTypoKeepsTheLastGoodSettings) {
  Peer alice = add("alice");
  ASSERT_TRUE(iface->SetPeer(alice.Id, "disable", "", ""));
  // The object is never closed, so it does not parse. Its keepalive of 7 differs from the 25 in
  // force, so a value taken from the half-read file would show up below.
  dir.write("conf/config.json", "{\"version\": 4.4, \"wg_persistent_keepalive\": 7,");

  ::testing::internal::CaptureStderr();
  auto enabled = iface->SetPeer(alice.Id, "enable", "", "");
  Peer bob = add("bob");
  std::string logged = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(enabled) << enabled.error().what();
  EXPECT_EQ(device.peerOf(alice.PrivateKey)->persistentKeepaliveInterval, std::chrono::seconds(25));
  EXPECT_EQ(bob.AllowedIPs, "0.0.0.0/0, ::/0");
  EXPECT_THAT(logged, HasSubstr("level=warning msg=\"cannot read " + dir.file("conf/config.json") +
                                ", client operations go on with the last good settings: invalid JSON"));
  // One line for the enable and one for the add: the warning is repeated for each operation that
  // meets the broken file.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2);

  // Once the file reads again, its values count.
  settings.WgPersistentKeepalive = 7;
  saveSettings();
  EXPECT_EQ(device.peerOf(add("carol").PrivateKey)->persistentKeepaliveInterval, std::chrono::seconds(7));
}

TEST_F(PeerOps, FailedRemovalKeepsTheClient) {
  Peer peer = add("alice");
  // The refusal stays set to the end of the test, so the later disable runs into it as well.
  device.refuse = "no such device";
  auto deleted = iface->DelPeer(peer.Id);
  ASSERT_FALSE(deleted);
  auto publicKey = util::Key::Parse(peer.PrivateKey)->PublicKey()->ToBase64();
  EXPECT_EQ(deleted.error().fault, Fault::Failed);
  EXPECT_EQ(deleted.error().what(), "received error \"no such device\" while removing peer " +
                                         publicKey + " from interface quorvel");
  // The message identifies the client by its public key, and the private key must not leak into
  // it.
  EXPECT_EQ(deleted.error().what().find(peer.PrivateKey), std::string::npos);
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_FALSE(iface->SetPeer(peer.Id, "disable", "", ""));
  EXPECT_TRUE(stored()[0].Enabled);
}

// When the client file cannot be written after the interface changed, the change is undone: the
// call fails and the interface still matches the file.
TEST_F(PeerOps, InterfaceChangeIsUndoneWhenTheFileCannotBeWritten) {
  // Each case holds the change as a function, so one loop can stage the same write failure for all
  // of them. startEnabled tells both how the client is prepared and what the device must look like
  // after the undo.
  struct Case {
    const char* what;
    bool startEnabled;
    std::function<PeerResult<void>(WgIface&, const std::string&)> change;
  };
  const Case cases[] = {
      {"delete", true, [](WgIface& i, const std::string& id) { return i.DelPeer(id); }},
      {"disable", true, [](WgIface& i, const std::string& id) { return i.SetPeer(id, "disable", "", ""); }},
      {"enable", false, [](WgIface& i, const std::string& id) { return i.SetPeer(id, "enable", "", ""); }},
      {"readdress", true, [](WgIface& i, const std::string& id) { return i.SetPeer(id, "", "", "198.18.3.3"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer = add(c.what);
    if (!c.startEnabled) {
      ASSERT_TRUE(iface->SetPeer(peer.Id, "disable", "", ""));
    }
    // Taken after the preparation, so it is the state that the undone change has to match.
    const std::string fileBefore = testing::TempDir::read(peersPath());

    // A directory where the file goes makes the atomic replacement fail, once.
    bool blocked = false;
    device.afterConfigure = [&] {
      // Undoing the change configures the device again and so runs this hook a second time.
      // Without the flag, removing the path would then throw, because it is by now a directory
      // with something in it.
      if (blocked) return;
      blocked = true;
      std::filesystem::remove(peersPath());
      std::filesystem::create_directories(peersPath() + "/in-the-way");
    };
    EXPECT_FALSE(c.change(*iface, peer.Id));
    // The hook refers to variables of this round and must be gone before they are, and before the
    // next round adds its client.
    device.afterConfigure = nullptr;
    std::filesystem::remove_all(peersPath());
    // Puts the file back for the next round, whose new client is added to the ones from earlier
    // rounds.
    dir.write("conf/peers.json", fileBefore);

    const wgctl::Peer* live = device.peerOf(peer.PrivateKey);
    if (c.startEnabled) {
      ASSERT_NE(live, nullptr);
      // For the readdress case this is the old address again, not 198.18.3.3.
      EXPECT_EQ(testing::allowedText(*live), peer.Address + "/32");
    } else {
      EXPECT_EQ(live, nullptr);
    }
  }
}

TEST_F(PeerOps, ConfigurationClientIsOpenedAndClosedPerCall) {
  add("alice");
  // Without this the equality below would also hold if nothing had ever been opened.
  EXPECT_GT(device.opened, 0);
  EXPECT_EQ(device.opened, device.closed);
}

}  // namespace
}  // namespace quorvel::wg
