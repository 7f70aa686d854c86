/*
 * Checks the configuration text that GetPeerConfig builds for one client out of its stored record
 * and the server settings. The tests add a client, change the record or the settings on disk with
 * savePeers or saveSettings, and ask the same interface object again. That shows which values are
 * read at each call, which one is fixed when the object is made, and which inputs give an error
 * instead of a text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace quorvel::wg {
namespace {

using testing::ClientFixture;

class PeerConfigTest : public ClientFixture {};

TEST_F(PeerConfigTest, DocumentOfTheFirstClient) {
  Peer peer = add("phone");
  auto document = iface->GetPeerConfig(peer.Id);
  ASSERT_TRUE(document) << document.error().what();
  EXPECT_EQ(document->name, "phone");
  std::string serverPublic = util::Key::Parse(config::testing::kServerKey)->PublicKey()->ToBase64();
  // The complete text is compared, so line order and the missing final line break count too. The
  // address carries the network's /15, not /32, and an empty pre-shared key leaves no line behind.
  EXPECT_EQ(document->document,
            "[Interface]\n"
            "PrivateKey = " + peer.PrivateKey + "\n"
            "Address = 198.18.0.2/15\n"
            "DNS = 8.8.8.8\n"
            "MTU = 1420\n"
            "\n"
            "[Peer]\n"
            "PublicKey = " + serverPublic + "\n"
            "AllowedIPs = 0.0.0.0/0, ::/0\n"
            "PersistentKeepalive = 25\n"
            "Endpoint = 203.0.113.7:50120");
}

TEST_F(PeerConfigTest, SettingsAreReadAfreshButThePrefixIsFixedAtStart) {
  Peer peer = add("laptop");
  // A disabled client still gets its document.
  ASSERT_TRUE(iface->SetPeer(peer.Id, "disable", "", ""));
  settings.WgDNS = "";
  settings.WgMTU = 1280;
  settings.WgPersistentKeepalive = 0;
  settings.Host = "";
  settings.WgPort = 51820;
  // The new /24 must not show up: the document keeps /15, the prefix from when the interface
  // object was made.
  settings.WgAddress = "10.0.0.1/24";
  saveSettings();
  auto document = iface->GetPeerConfig(peer.Id);
  ASSERT_TRUE(document);
  // An empty DNS setting still writes its line, with nothing after the equals sign. In the same
  // way an empty host leaves the endpoint as a bare colon and port.
  EXPECT_THAT(document->document, ::testing::HasSubstr("Address = 198.18.0.2/15\nDNS = \nMTU = 1280\n"));
  EXPECT_THAT(document->document, ::testing::EndsWith("PersistentKeepalive = 0\nEndpoint = :51820"));
}

TEST_F(PeerConfigTest, UnknownIdAndBadServerKey) {
  auto none = iface->GetPeerConfig("nobody");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().fault, Fault::NotFound);

  Peer peer = add("x");
  // The document needs the server's public key, which is derived from this private key, so a key
  // that does not parse leaves nothing to write.
  settings.WgPrivateKey = "broken";
  saveSettings();
  EXPECT_FALSE(iface->GetPeerConfig(peer.Id));
}

// Records written before the gate, or by hand, may still hold a line break: the document is then
// refused, never written with a line of the value's own.
TEST_F(PeerConfigTest, AValueWithAControlCharacterGivesNoDocument) {
  Peer peer = add("phone");
  const Peer good = peer;
  std::pair<std::string Peer::*, std::string> clientCases[] = {
      {&Peer::DNS, "1.1.1.1\nPostUp = touch /tmp/x"},
      {&Peer::AllowedIPs, "0.0.0.0/0\r\nPostUp = id"},
      {&Peer::PreSharedKey, "a\tb"},
  };
  for (auto& [member, value] : clientCases) {
    // Starts from the good record in each round, so exactly one field is bad and the refusal can
    // be put down to it.
    peer = good;
    peer.*member = value;
    ASSERT_TRUE(savePeers({peer}));
    auto document = iface->GetPeerConfig(peer.Id);
    ASSERT_FALSE(document) << value;
    EXPECT_THAT(document.error().what(), ::testing::HasSubstr("control character")) << value;
  }
  // The client record is made good again first, so the two refusals that follow can come from the
  // settings alone.
  ASSERT_TRUE(savePeers({good}));
  settings.Host = "vpn.example\nPostUp = id";
  saveSettings();
  EXPECT_FALSE(iface->GetPeerConfig(peer.Id));
  settings.Host = "vpn.example";
  // The delete character, 0x7f, lies above the printable ASCII range and is refused like the ones
  // below it.
  settings.WgDNS = "8.8.8.8\x7f";
  saveSettings();
  EXPECT_FALSE(iface->GetPeerConfig(peer.Id));
}

}  // namespace
}  // namespace quorvel::wg
