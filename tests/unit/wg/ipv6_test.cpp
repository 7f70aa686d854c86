// The dual-stack server: IPv6 settings, client addresses from the IPv6 pool, live peers with both
// networks, and the client document.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "wg/address_pool.hpp"

namespace quorvel::wg {
namespace {

using ::testing::HasSubstr;
using testing::ClientFixture;

// The address keeps its host part, while Network has it cleared: fd12:3456:789a::1/64 lies in
// fd12:3456:789a::/64. Text that is no CIDR gets the parse error; a valid IPv4 network, or an IPv4
// address mapped into IPv6, gets the one about the family.
TEST(ParseAddress6, TakesIPv6NetworksOnly) {
  auto address = parseAddress6("fd12:3456:789a::1/64");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->String(), "fd12:3456:789a::1/64");
  EXPECT_EQ(address->Network.String(), "fd12:3456:789a::/64");

  struct Case {
    std::string text, error;
  } refusals[] = {
      {"198.18.0.1/15", "198.18.0.1/15 must be an IPv6 address"},
      {"::ffff:10.0.0.1/120", "::ffff:10.0.0.1/120 must be an IPv6 address"},
      {"fd00::1", "invalid CIDR address: fd00::1"},
      {"fd00::1/129", "invalid CIDR address: fd00::1/129"},
      {"fd00::g/64", "invalid CIDR address: fd00::g/64"},
  };
  for (const auto& c : refusals) {
    auto refused = parseAddress6(c.text);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().message, c.error);
  }
}

TEST(AddressPool, ContinuesWhereItStoppedAndSkipsHeldAddressesInAnyWriting) {
  // A /125 leaves three host bits, fd00::0 to fd00::7. The network address, the server's ::1 and
  // the held ::3 and ::5 drop out, which leaves 2, 4, 6 and 7. The highest address is handed out,
  // since IPv6 has no broadcast address.
  auto server = *parseAddress6("fd00::1/125");
  std::vector<Peer> peers(2);
  peers[0].Address6 = "fd00::0003";  // the same address as fd00::3
  peers[1].Address6 = "fd00::5";
  // The member pointer tells the pool which address field of the peers to read as taken.
  AddressPool pool(server, peers, &Peer::Address6);
  std::vector<std::string> handedOut;
  for (auto next = pool.Next(); next; next = pool.Next()) handedOut.push_back(*next);
  EXPECT_THAT(handedOut, ::testing::ElementsAre("fd00::2", "fd00::4", "fd00::6", "fd00::7"));
  // Asking again after the end gives the same error; the pool does not start over.
  auto full = pool.Next();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Maximum number of clients reached");
}

class DualStack : public ClientFixture {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which writes the settings to the file and builds iface from them.
    settings.WgAddress6 = "fd00:1234:5678::1/64";
    ClientFixture::SetUp();
  }
};

TEST_F(DualStack, NewRefusesAnAddressThatIsNotIPv6) {
  settings.WgAddress6 = "10.0.0.1/24";
  auto made = WgIface::New(settings);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "10.0.0.1/24 must be an IPv6 address");
  // An empty setting turns IPv6 off: the interface is still made, with no Address6.
  settings.WgAddress6 = "";
  ASSERT_TRUE(WgIface::New(settings));
  EXPECT_FALSE((*WgIface::New(settings))->Address6);
}

TEST_F(DualStack, ClientsGetBothAddressesAndBothNetworksGoLive) {
  Peer alice = add("alice");
  EXPECT_EQ(alice.Address, "198.18.0.2");
  EXPECT_EQ(alice.Address6, "fd00:1234:5678::2");
  EXPECT_EQ(add("bob").Address6, "fd00:1234:5678::3");
  EXPECT_EQ(stored()[0].Address6, "fd00:1234:5678::2");
  // The live peer gets single-host networks, /32 and /128, not the prefixes of the server's
  // networks.
  EXPECT_EQ(testing::allowedText(*device.peerOf(alice.PrivateKey)),
            "198.18.0.2/32, fd00:1234:5678::2/128");

  // Changing the IPv4 address, disabling and enabling keep the IPv6 network live.
  ASSERT_TRUE(iface->SetPeer(alice.Id, "", "", "198.18.0.9"));
  EXPECT_EQ(testing::allowedText(*device.peerOf(alice.PrivateKey)),
            "198.18.0.9/32, fd00:1234:5678::2/128");
  ASSERT_TRUE(iface->SetPeer(alice.Id, "disable", "", ""));
  ASSERT_TRUE(iface->SetPeer(alice.Id, "enable", "", ""));
  EXPECT_EQ(testing::allowedText(*device.peerOf(alice.PrivateKey)),
            "198.18.0.9/32, fd00:1234:5678::2/128");

  // A freed IPv6 address is handed out again.
  ASSERT_TRUE(iface->DelPeer(alice.Id));
  // Bob still holds ::3, and the new client gets the lower address that was freed instead of going
  // on to ::4.
  EXPECT_EQ(add("carol").Address6, "fd00:1234:5678::2");
}

TEST_F(DualStack, ReaddressRefusesWhatTheIPv4CheckRefusesAndChangesNothing) {
  Peer alice = add("alice");
  Peer bob = add("bob");
  // The raw text of the file is kept, so that even a changed timestamp would show up after the
  // refusals.
  const std::string fileBefore = testing::TempDir::read(peersPath());
  struct Case {
    std::string address6, error;
  } cases[] = {
      {"fd00:1234:5678::3", "Address fd00:1234:5678::3 is already used by client bob"},
      {"fd00:1234:5678:0::0003", "Address fd00:1234:5678::3 is already used by client bob"},
      {"fd00:1234:5678::1", "Address fd00:1234:5678::1 is the server's own address"},
      {"fd00:1234:9999::2", "Address fd00:1234:9999::2 is outside the client network fd00:1234:5678::/64"},
      {"198.18.0.9", "Address must be an IPv6 address"},
      {"::ffff:198.18.0.9", "Address must be an IPv6 address"},
      {"fd00:1234:5678::2/64", "Address must be an IPv6 address"},
      {"", "Address must be an IPv6 address"},
  };
  // Addresses are compared by value and reported in short form: fd00:1234:5678:0::0003 collides
  // with bob's ::3 and is named that way.
  for (const auto& c : cases) {
    auto refused = iface->SetPeerAddress6(alice.Id, c.address6);
    ASSERT_FALSE(refused) << c.address6;
    EXPECT_EQ(refused.error().fault, wg::Fault::Refused) << c.address6;
    EXPECT_THAT(refused.error().what(), HasSubstr(c.error)) << c.address6;
  }
  // The address is free and inside the network, so the unknown id alone decides, and with a
  // different fault.
  auto unknown = iface->SetPeerAddress6("nobody", "fd00:1234:5678::9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().fault, wg::Fault::NotFound);
  EXPECT_EQ(testing::TempDir::read(peersPath()), fileBefore);
  EXPECT_EQ(testing::allowedText(*device.peerOf(alice.PrivateKey)), "198.18.0.2/32, fd00:1234:5678::2/128");

  // Written in any form, stored in the short one and applied live; its own address is no conflict.
  ASSERT_TRUE(iface->SetPeerAddress6(alice.Id, "FD00:1234:5678:0:0:0:0:50"));
  EXPECT_EQ(stored()[0].Address6, "fd00:1234:5678::50");
  // alice is the copy returned when the client was added, so it still has the earlier time.
  EXPECT_GT(stored()[0].UpdatedAt, alice.UpdatedAt);
  EXPECT_EQ(testing::allowedText(*device.peerOf(alice.PrivateKey)), "198.18.0.2/32, fd00:1234:5678::50/128");
  EXPECT_TRUE(iface->SetPeerAddress6(alice.Id, "fd00:1234:5678::50"));

  // A disabled client changes in the file only.
  ASSERT_TRUE(iface->SetPeer(bob.Id, "disable", "", ""));
  // The host part ::3:1 fills more than the last group, yet stays inside the /64.
  ASSERT_TRUE(iface->SetPeerAddress6(bob.Id, "fd00:1234:5678::3:1"));
  EXPECT_EQ(device.peerOf(bob.PrivateKey), nullptr);
  EXPECT_EQ(stored()[1].Address6, "fd00:1234:5678::3:1");
}

TEST_F(DualStack, ReaddressIsRefusedWhileIPv6IsOff) {
  Peer alice = add("alice");
  settings.WgAddress6 = "";
  // A new interface object over the same directory and device: the client added under the old
  // settings is still in the file.
  iface = make(settings);
  auto refused = iface->SetPeerAddress6(alice.Id, "fd00:1234:5678::9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, wg::Fault::Refused);
  EXPECT_THAT(refused.error().what(), HasSubstr("IPv6 is off"));
  EXPECT_EQ(stored()[0].Address6, "fd00:1234:5678::2");
}

TEST_F(DualStack, TheIPv6PoolRunsOutOnItsOwn) {
  // A /126 holds ::0 to ::3; without the network address and the server's ::1, two clients fit.
  // The IPv4 /15 has plenty left, so the refusal comes from the IPv6 side.
  settings.WgAddress6 = "fd00::1/126";
  iface = make(settings);
  EXPECT_EQ(add("a").Address6, "fd00::2");
  EXPECT_EQ(add("b").Address6, "fd00::3");
  auto full = iface->AddPeer("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Maximum number of clients reached");
  // The refused client leaves no record behind, though an IPv4 address was free for it.
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(DualStack, DocumentCarriesBothAddressesEachWithItsPrefix) {
  Peer peer = add("phone");
  auto document = iface->GetPeerConfig(peer.Id);
  ASSERT_TRUE(document);
  // The document uses the prefixes of the server's networks, /15 and /64, where the live peer has
  // /32 and /128.
  EXPECT_THAT(document->document, HasSubstr("\nAddress = 198.18.0.2/15, fd00:1234:5678::2/64\nDNS = "));

  // With IPv6 turned off the document is the IPv4 one again, though the file keeps the address.
  settings.WgAddress6 = "";
  iface = make(settings);
  document = iface->GetPeerConfig(peer.Id);
  ASSERT_TRUE(document);
  EXPECT_THAT(document->document, HasSubstr("\nAddress = 198.18.0.2/15\nDNS = "));
  // Making the interface object anew does not touch the live peer, so the IPv6 network stays until
  // the next change applies the client again; enabling does that here.
  EXPECT_EQ(testing::allowedText(*device.peerOf(peer.PrivateKey)), "198.18.0.2/32, fd00:1234:5678::2/128");
  ASSERT_TRUE(iface->SetPeer(peer.Id, "enable", "", ""));
  EXPECT_EQ(testing::allowedText(*device.peerOf(peer.PrivateKey)), "198.18.0.2/32");
  EXPECT_EQ(stored()[0].Address6, "fd00:1234:5678::2");
}

// Without brackets the colons of an IPv6 address would run into the one before the port. A host
// already in brackets gets no second pair, and an empty host leaves just the port.
TEST_F(DualStack, EndpointPutsAnIPv6LiteralInBrackets) {
  Peer peer = add("phone");
  struct Case {
    std::string host, endpoint;
  } cases[] = {
      {"2001:db8::1", "Endpoint = [2001:db8::1]:50120"},
      {"203.0.113.7", "Endpoint = 203.0.113.7:50120"},
      {"vpn.example.com", "Endpoint = vpn.example.com:50120"},
      {"[2001:db8::1]", "Endpoint = [2001:db8::1]:50120"},
      {"", "Endpoint = :50120"},
  };
  for (const auto& c : cases) {
    settings.Host = c.host;
    // iface is not rebuilt in this loop, so the document takes the host from the saved settings at
    // each call.
    saveSettings();
    auto document = iface->GetPeerConfig(peer.Id);
    ASSERT_TRUE(document);
    // The endpoint is the last line, with no newline after it.
    EXPECT_THAT(document->document, ::testing::EndsWith("\n" + c.endpoint)) << c.host;
  }
}

TEST_F(DualStack, StoredOnlyWhenPresent) {
  Peer peer = add("alice");
  // Fixes the layout of the file as well: two spaces of indent and address6 right after address.
  EXPECT_THAT(testing::TempDir::read(peersPath()),
              HasSubstr("  \"address\": \"198.18.0.2\",\n  \"address6\": \"fd00:1234:5678::2\",\n"));
  auto list = iface->GetPeers();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Address6, "fd00:1234:5678::2");

  std::vector<Peer> peers = stored();
  // An empty address leaves the key out altogether instead of storing an empty string.
  peers[0].Address6.clear();
  ASSERT_TRUE(savePeers(peers));
  EXPECT_THAT(testing::TempDir::read(peersPath()), ::testing::Not(HasSubstr("address6")));
}

}  // namespace
}  // namespace quorvel::wg
