#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace quorvel::wg {
namespace {

using testing::ClientFixture;

class PeerStatusTest : public ClientFixture {};

TEST_F(PeerStatusTest, NoClientsGiveAnEmptyList) {
  auto list = iface->GetPeers();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(PeerStatusTest, StoredClientsJoinedWithTheLiveInterface) {
  Peer active = add("active");
  Peer idle = add("idle");
  Peer off = add("off");
  ASSERT_TRUE(iface->SetPeer(off.Id, "disable", "", ""));

  // Live figures for the first client, and a peer put on by hand that no client has.
  auto handshake = std::chrono::system_clock::now() - std::chrono::seconds(3);
  for (auto& peer : device.state.peers) {
    if (&peer == device.peerOf(active.PrivateKey)) {
      peer.lastHandshakeTime = handshake;
      peer.receiveBytes = 1234;
      peer.transmitBytes = 5678;
    }
  }
  wgctl::Peer stranger;
  stranger.publicKey = *util::Key::GeneratePrivate()->PublicKey();
  // At the front, the stranger would shift every figure by one if the join went by position.
  device.state.peers.insert(device.state.peers.begin(), stranger);

  auto list = iface->GetPeers();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  const PeerStatus& a = (*list)[0];
  EXPECT_EQ(a.Id, active.Id);
  EXPECT_EQ(a.Name, "active");
  EXPECT_EQ(a.Address, "198.18.0.2");
  EXPECT_EQ(a.PublicKey, util::Key::Parse(active.PrivateKey)->PublicKey()->ToBase64());
  EXPECT_EQ(a.CreatedAt, active.CreatedAt);
  EXPECT_TRUE(a.Enabled);
  EXPECT_EQ(a.AllowedIPs, "0.0.0.0/0, ::/0");
  EXPECT_TRUE(a.DownloadableConfig);
  // The keepalive is in nanoseconds here: 25 s is 25 * 10^9.
  EXPECT_EQ(a.PersistentKeepalive, 25'000'000'000);
  EXPECT_EQ(a.LatestHandshakeAt, handshake);
  EXPECT_EQ(a.TransferRx, 1234);
  EXPECT_EQ(a.TransferTx, 5678);

  const PeerStatus& never = (*list)[1];
  EXPECT_EQ(never.Id, idle.Id);
  EXPECT_EQ(never.LatestHandshakeAt, std::nullopt);
  EXPECT_EQ(never.TransferRx, 0);

  const PeerStatus& disabled = (*list)[2];
  EXPECT_EQ(disabled.Id, off.Id);
  EXPECT_FALSE(disabled.Enabled);
  // The figure comes from the live peer, which a disabled client lacks, so it is 0 and not the
  // configured 25 s.
  EXPECT_EQ(disabled.PersistentKeepalive, 0);
  EXPECT_EQ(disabled.LatestHandshakeAt, std::nullopt);
  EXPECT_EQ(disabled.TransferTx, 0);
}

TEST_F(PeerStatusTest, FailuresGiveNoList) {
  add("alice");
  std::vector<Peer> peers = stored();
  peers[0].PrivateKey = "damaged";
  ASSERT_TRUE(savePeers(peers));
  EXPECT_FALSE(iface->GetPeers());

  // The damaged key is still in the file, so the message below also shows that the device is asked
  // before the keys are parsed.
  device.exists = false;
  auto missing = iface->GetPeers();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such device");
  // Each client that was opened must be closed again, on the failing paths too.
  EXPECT_EQ(device.opened, device.closed);
}

}  // namespace
}  // namespace quorvel::wg
