// Parsing of "set=1" request bodies and of endpoints.

#include <gtest/gtest.h>

#include "engine/detail/uapi_protocol.hpp"

namespace quorvel::engine {
namespace {

// Both keys are 64 hex digits, that is 32 bytes. kKeyB mixes upper and lower case so that both are
// covered, and its bytes differ from one another at the start (01 23 45 67 89), so a mistake in
// digit order would show.
const std::string kKeyA(64, 'a');
const std::string kKeyB = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(UapiSetRequest, ParsesWhatWgSetconfSends) {
  std::string body = "private_key=" + kKeyA + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n" +
                     "public_key=" + kKeyB + "\npreshared_key=" + kKeyA + "\nendpoint=[fd00::1]:51821\n" +
                     "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=10.0.0.7/24\n" +
                     "allowed_ip=::/0\nprotocol_version=1\npublic_key=" + kKeyA + "\nremove=true\n";
  auto request = parseSetRequest(body);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->listenPort, 51820);
  EXPECT_EQ(request->fwmark, 0u);
  EXPECT_TRUE(request->replacePeers);
  ASSERT_EQ(request->peers.size(), 2u);
  // A public_key line opens a new peer, and the lines after it belong to that peer. This one
  // therefore gets what stands before the second public_key, and the second peer carries only
  // remove.
  const PeerChange& first = request->peers[0];
  EXPECT_EQ(first.publicKey[0], 0x01);
  EXPECT_EQ(first.publicKey[4], 0x89);
  EXPECT_EQ(first.persistentKeepalive, 25);
  EXPECT_TRUE(first.replaceAllowedIps);
  ASSERT_EQ(first.allowedIps.size(), 2u);
  // The host bits are cleared in parsing: the last byte of the /24 goes in as 7 and comes back as
  // 0.
  EXPECT_EQ(formatNetwork(first.allowedIps[0]), "10.0.0.0/24");
  EXPECT_EQ(formatNetwork(first.allowedIps[1]), "::/0");
  EXPECT_EQ(first.endpoint->toString(), "[fd00::1]:51821");
  EXPECT_TRUE(request->peers[1].remove);
}

TEST(UapiSetRequest, RefusesMalformedLines) {
  const std::string peer = "public_key=" + kKeyA + "\n";
  // Several numbers sit one past their range: 65536 for 16 bits, 4294967296 for 32. The two bad
  // private keys have 63 digits and a digit outside hex. The peer prefix puts a line into a peer's
  // section, where private_key is refused. The last body needs its explicit length, because its
  // leading NUL would otherwise end the string at once.
  const std::string cases[] = {
      "listen_port=65536\n",         "listen_port=-1\n",        "listen_port=\n",
      "fwmark=4294967296\n",         "replace_peers=false\n",   "private_key=" + kKeyA.substr(1) + "\n",
      "private_key=" + std::string(64, 'g') + "\n", "unknown=1\n", "no equals sign\n",
      "listen_port=1",  // no final newline
      peer + "allowed_ip=10.0.0.1/33\n", peer + "allowed_ip=10.0.0.1\n", peer + "allowed_ip=fd00::/129\n",
      peer + "allowed_ip=nonsense/8\n", peer + "endpoint=1.2.3.4\n", peer + "endpoint=1.2.3.4:70000\n",
      peer + "endpoint=[::1:5\n", peer + "endpoint=host.example:51820\n", peer + "protocol_version=2\n",
      peer + "persistent_keepalive_interval=65536\n", peer + "remove=yes\n", peer + "private_key=" + kKeyA + "\n",
      std::string("public_key=\n"), std::string("\0=1\n", 4)};
  for (const std::string& body : cases) {
    EXPECT_FALSE(parseSetRequest(body)) << body;
  }
}

TEST(Endpoint, ParsesAndFormatsBothFamilies) {
  struct Case {
    const char* text;
    const char* formatted;
  } cases[] = {{"192.168.1.1:51820", "192.168.1.1:51820"},
               {"[2001:db8::1]:1", "[2001:db8::1]:1"},
               {"[::ffff:10.0.0.1]:5", "10.0.0.1:5"},  // mapped addresses are sent as IPv4
               {"0.0.0.0:0", "0.0.0.0:0"}};
  for (const Case& c : cases) {
    auto endpoint = Endpoint::parse(c.text);
    ASSERT_TRUE(endpoint) << c.text;
    EXPECT_EQ(endpoint->toString(), c.formatted);
  }
  // Brackets are for IPv6 only, nothing may follow the port digits, and a scope has to name an
  // existing interface.
  for (const char* bad : {"", ":1", "1.2.3.4:", "[1.2.3.4]:1", "1.2.3.4:1x", "[fe80::1%nosuchif]:1"})
    EXPECT_FALSE(Endpoint::parse(bad)) << bad;
}

// Parsing accepts capitals and writing gives lower case, so the text comes back equal except for
// case.
TEST(UapiKeys, HexRoundTrip) {
  auto key = parseHexKey(kKeyB);
  ASSERT_TRUE(key);
  std::string out;
  appendHexKey(out, *key);
  EXPECT_EQ(out, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace quorvel::engine
