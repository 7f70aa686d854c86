/*
 * Checks the text protocol of the WireGuard control socket, where a message is a run of key=value
 * lines closed by an empty line, and the parsing of addresses it relies on. Requests are compared
 * as whole strings, and answers are parsed from literals, with no socket involved. In both
 * directions a public_key line opens a peer and the lines after it belong to that peer, so line
 * order carries meaning. An answer must also hold an errno line, whose nonzero value turns into
 * the error returned.
 */
#include "wgctl/uapi.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wgctl/address.hpp"

namespace quorvel::wgctl {
namespace {

Key filled(uint8_t byte) {
  Key::Bytes bytes;
  bytes.fill(byte);
  return Key(bytes);
}

// Repeats the byte 32 times as 64 hex digits, so hexOf(0x02) is the text form of filled(0x02).
std::string hexOf(uint8_t byte) { return filled(byte).ToHex(); }

IpNetwork network(std::string_view text) { return parseNetwork(text).value(); }

// The exact string fixes the order: device items come first, and each peer starts with its key,
// followed at once by update_only or remove where set.
TEST(UapiSet, WritesEveryItemInWgOrder) {
  DeviceConfig config;
  config.privateKey = filled(0x01);
  config.listenPort = 51820;
  // Zero is a value that was set and must be sent as fwmark=0; only an unset mark is left out.
  config.firewallMark = 0;
  config.replacePeers = true;
  PeerConfig& first = config.peers.emplace_back();
  first.publicKey = filled(0x02);
  first.updateOnly = true;
  first.presharedKey = filled(0x03);
  first.endpoint = parseEndpoint("[2001:db8::1]:7000").value();
  first.persistentKeepaliveInterval = std::chrono::seconds(25);
  first.replaceAllowedIps = true;
  first.allowedIps = {network("10.0.0.2/32"), network("fd00::/64")};
  PeerConfig& removed = config.peers.emplace_back();
  removed.publicKey = filled(0x04);
  removed.remove = true;
  removed.allowedIps = {network("10.0.0.9/32")};  // not sent with a removal
  PeerConfig& mapped = config.peers.emplace_back();
  mapped.publicKey = filled(0x05);
  mapped.endpoint = Endpoint{util::To16({192, 0, 2, 1}), 51820};
  mapped.allowedIps = {IpNetwork{util::To16({10, 0, 0, 3}), 32}};

  EXPECT_EQ(uapi::formatSetRequest(config),
            "set=1\n"
            "private_key=" + hexOf(0x01) + "\n"
            "listen_port=51820\n"
            "fwmark=0\n"
            "replace_peers=true\n"
            "public_key=" + hexOf(0x02) + "\n"
            "update_only=true\n"
            "preshared_key=" + hexOf(0x03) + "\n"
            "endpoint=[2001:db8::1]:7000\n"
            "persistent_keepalive_interval=25\n"
            "replace_allowed_ips=true\n"
            "allowed_ip=10.0.0.2/32\n"
            "allowed_ip=fd00::/64\n"
            "public_key=" + hexOf(0x04) + "\n"
            "remove=true\n"
            "public_key=" + hexOf(0x05) + "\n"
            "endpoint=192.0.2.1:51820\n"
            "allowed_ip=10.0.0.3/32\n"
            "\n");
}

// With nothing set, only the operation line and the closing empty line remain.
TEST(UapiSet, EmptyChangeIsJustTheHeader) {
  EXPECT_EQ(uapi::formatSetRequest({}), "set=1\n\n");
  EXPECT_EQ(uapi::formatGetRequest(), "get=1\n\n");
}

// The answer wireguard-go gives for a device with two peers.
const std::string kAnswer =
    "private_key=" + hexOf(0x01) + "\n"
    "listen_port=51820\n"
    "fwmark=7\n"
    "public_key=" + hexOf(0x02) + "\n"
    "preshared_key=" + hexOf(0x03) + "\n"
    "protocol_version=1\n"
    "endpoint=[fe80::1%eth0]:7000\n"
    "last_handshake_time_sec=1700000000\n"
    "last_handshake_time_nsec=500000000\n"
    "tx_bytes=148\n"
    "rx_bytes=92\n"
    "persistent_keepalive_interval=25\n"
    "allowed_ip=10.0.0.2/32\n"
    "allowed_ip=fd00::2/128\n"
    "public_key=" + hexOf(0x04) + "\n"
    "preshared_key=" + hexOf(0x00) + "\n"
    "protocol_version=1\n"
    "last_handshake_time_sec=0\n"
    "last_handshake_time_nsec=0\n"
    "tx_bytes=0\n"
    "rx_bytes=0\n"
    "persistent_keepalive_interval=0\n"
    "future_key=whatever\n"
    "errno=0\n"
    "\n";

// The fixture also has an unknown future_key line, which must be skipped rather than refused, so
// that a daemon with newer keys can still be read.
TEST(UapiGet, ReadsDeviceAndPeers) {
  auto device = uapi::parseGetAnswer(kAnswer);
  ASSERT_TRUE(device) << device.error().message;
  EXPECT_EQ(device->privateKey, filled(0x01));
  // No line of the answer gives the device's own public key, since public_key always opens a peer.
  // It has to be computed from the private key, and this is the Curve25519 result for 32 bytes of
  // 0x01.
  EXPECT_EQ(device->publicKey.ToHex(),
            "a4e09292b651c278b9772c569f5fa9bb13d906b46ab68c9df9dc2b4409f8a209");
  EXPECT_EQ(device->listenPort, 51820);
  EXPECT_EQ(device->firewallMark, 7u);
  ASSERT_EQ(device->peers.size(), 2u);

  const Peer& first = device->peers[0];
  EXPECT_EQ(first.publicKey, filled(0x02));
  EXPECT_EQ(first.presharedKey, filled(0x03));
  ASSERT_TRUE(first.endpoint);
  // The zone in [fe80::1%eth0]:7000 is accepted but does not appear when the endpoint is
  // formatted.
  EXPECT_EQ(formatEndpoint(*first.endpoint), "[fe80::1]:7000");
  // Seconds and nanoseconds arrive on separate lines and must add up to one time: 500000000 ns is
  // the 500 ms here.
  EXPECT_EQ(first.lastHandshakeTime.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::milliseconds(500));
  EXPECT_EQ(first.transmitBytes, 148u);
  EXPECT_EQ(first.receiveBytes, 92u);
  EXPECT_EQ(first.persistentKeepaliveInterval, std::chrono::seconds(25));
  EXPECT_EQ(first.protocolVersion, 1u);
  EXPECT_EQ(first.allowedIps, (std::vector<IpNetwork>{network("10.0.0.2/32"), network("fd00::2/128")}));

  const Peer& second = device->peers[1];
  EXPECT_TRUE(second.presharedKey.IsZero());
  // The second peer has no endpoint line, which must leave the field empty rather than fail.
  EXPECT_FALSE(second.endpoint);
  EXPECT_EQ(second.lastHandshakeTime.time_since_epoch().count(), 0);
  EXPECT_TRUE(second.allowedIps.empty());
}

// Without a private_key line there is nothing to compute a public key from, so that one stays
// unset as well.
TEST(UapiGet, DeviceWithoutKeyOrPeers) {
  auto device = uapi::parseGetAnswer("listen_port=0\nerrno=0\n\n");
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->privateKey.IsZero());
  EXPECT_TRUE(device->publicKey.IsZero());
  EXPECT_TRUE(device->peers.empty());
}

TEST(UapiGet, RejectsMalformedAnswers) {
  // Peer items need a peer before them, so cases that test the value of such an item begin with
  // this line.
  const std::string peer = "public_key=" + hexOf(0x02) + "\n";
  struct Case {
    std::string answer;
    std::string error;
  };
  // The quoted name of the offending key is added to this in each case; the value is not part of
  // the message.
  const std::string bad = "malformed answer from the WireGuard control socket at ";
  // Many cases sit just past a limit: 65536 for 16 bits, 18446744073709551616 (2^64) for a byte
  // counter, and 1000000000 ns, which is already a full second. The time 1000000000002 s would be
  // about 10^21 ns, beyond a signed 64-bit count. A line after errno is refused too, and errno=-98
  // is read as 98.
  const std::vector<Case> cases = {
      {"", "truncated answer from the WireGuard control socket"},
      {"listen_port=1\nerrno=0\n", "truncated answer from the WireGuard control socket"},
      {"listen_port=1\n\n", "answer from the WireGuard control socket lacks errno"},
      {"listen_port\nerrno=0\n\n", "malformed line in answer from the WireGuard control socket"},
      {"listen_port=70000\nerrno=0\n\n", bad + "\"listen_port\""},
      {"listen_port=-1\nerrno=0\n\n", bad + "\"listen_port\""},
      {"fwmark=0x10\nerrno=0\n\n", bad + "\"fwmark\""},
      {"private_key=" + hexOf(0x01).substr(2) + "\nerrno=0\n\n", bad + "\"private_key\""},
      {"private_key=" + std::string(64, 'g') + "\nerrno=0\n\n", bad + "\"private_key\""},
      {"public_key=zz\nerrno=0\n\n", bad + "\"public_key\""},
      {"rx_bytes=1\nerrno=0\n\n", bad + "\"rx_bytes\""},  // a peer item before any peer
      {peer + "allowed_ip=10.0.0.1/33\nerrno=0\n\n", bad + "\"allowed_ip\""},
      {peer + "allowed_ip=10.0.0.1\nerrno=0\n\n", bad + "\"allowed_ip\""},
      {peer + "endpoint=fd00::1:7000\nerrno=0\n\n", bad + "\"endpoint\""},
      {peer + "endpoint=10.0.0.1:65536\nerrno=0\n\n", bad + "\"endpoint\""},
      {peer + "last_handshake_time_nsec=-5\nerrno=0\n\n", bad + "\"last_handshake_time_nsec\""},
      {peer + "last_handshake_time_nsec=1000000000\nerrno=0\n\n", bad + "\"last_handshake_time_nsec\""},
      // Found by the fuzzer: a time beyond the clock's range overflowed its conversion.
      {peer + "last_handshake_time_sec=1000000000002\nerrno=0\n\n", bad + "\"last_handshake_time_sec\""},
      {peer + "tx_bytes=18446744073709551616\nerrno=0\n\n", bad + "\"tx_bytes\""},
      {peer + "persistent_keepalive_interval=65536\nerrno=0\n\n",
       bad + "\"persistent_keepalive_interval\""},
      {"errno=0\nlisten_port=1\n\n", bad + "\"listen_port\""},
      {"errno=zero\n\n", bad + "\"errno\""},
      {"errno=99999999999\n\n", bad + "\"errno\""},
      {"errno=22\n\n", "invalid argument"},
      {"errno=-98\n\n", "address already in use"},  // wireguard-go negates its errno
  };
  for (const auto& c : cases) {
    auto device = uapi::parseGetAnswer(c.answer);
    // Ends the test at the first answer wrongly accepted, because the next line reads an error
    // that would not exist.
    ASSERT_FALSE(device) << c.answer;
    EXPECT_EQ(device.error().message, c.error) << c.answer;
  }
}

TEST(UapiGet, ErrorsNeverCarryKeyMaterial) {
  // Has the 64 characters of a key, but the Z is not a hex digit, so parsing fails with the key
  // text at hand.
  const std::string secret = std::string(63, 'a') + "Z";
  // The second answer has the key text on a line without an equals sign, which takes the malformed
  // line path instead of the bad value path.
  for (const std::string& answer : {"private_key=" + secret + "\nerrno=0\n\n", secret + "\nerrno=0\n\n"}) {
    auto device = uapi::parseGetAnswer(answer);
    ASSERT_FALSE(device);
    // Looking for 16 characters in a row also catches an error that quotes only part of the key.
    EXPECT_EQ(device.error().message.find(std::string(16, 'a')), std::string::npos);
  }
}

// The answer to a change may hold nothing but errno: a device item makes it fail even with
// errno=0, and so does a missing empty line at the end.
TEST(UapiSet, ReadsTheErrnoAnswer) {
  EXPECT_TRUE(uapi::parseSetAnswer("errno=0\n\n"));
  EXPECT_EQ(uapi::parseSetAnswer("errno=1\n\n").error().message, "operation not permitted");
  EXPECT_FALSE(uapi::parseSetAnswer("listen_port=1\nerrno=0\n\n"));
  EXPECT_FALSE(uapi::parseSetAnswer("errno=0\n"));
}

// The result is the offset just past the empty line, or npos while more has to be read. In
// "errno=0\n\n" the line takes 8 bytes and the empty line one, giving 9, and a second answer
// behind it does not change that.
TEST(UapiAnswer, EndsAtTheFirstEmptyLine) {
  EXPECT_EQ(uapi::answerEnd(""), std::string::npos);
  EXPECT_EQ(uapi::answerEnd("errno=0\n"), std::string::npos);
  EXPECT_EQ(uapi::answerEnd("errno=0\n\n"), 9u);
  EXPECT_EQ(uapi::answerEnd("errno=0\n\nerrno=0\n\n"), 9u);
  EXPECT_EQ(uapi::answerEnd("\n"), 1u);
  // Read in pieces: the empty line may begin in the part already searched.
  EXPECT_EQ(uapi::answerEnd("errno=0\n\n", 8), 9u);
  // The search starts right behind a newline, but the next character is not another one, so no
  // empty line is found.
  EXPECT_EQ(uapi::answerEnd("a=1\nerrno=0\n", 4), std::string::npos);
}

// Accepted texts must also format back to themselves, so each valid sample has to be in the form
// the formatter writes.
TEST(WgctlAddress, ParsesAndFormatsTheToolForms) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Covers both ends of the prefix range: 0 and 32 for IPv4 and 128 for IPv6 pass, 33 and 129 do
  // not. The prefix must be plain digits, so an empty one and +1 are refused.
  for (const auto& c : std::vector<Case>{{"10.0.0.0/8", true},
                                         {"0.0.0.0/0", true},
                                         {"fd00::/128", true},
                                         {"10.0.0.1/33", false},
                                         {"fd00::/129", false},
                                         {"10.0.0.1/", false},
                                         {"10.0.0.1/+1", false},
                                         {"10.0.0/8", false},
                                         {"/8", false}}) {
    auto parsed = parseNetwork(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(formatNetwork(*parsed), c.text);
    }
  }
  // A port is required, though it may be 0. An IPv6 address needs brackets, because 2001:db8::1:80
  // is itself a valid address and the port could not be told apart. Host names are not accepted.
  for (const auto& c : std::vector<Case>{{"192.0.2.1:51820", true},
                                         {"[2001:db8::1]:0", true},
                                         {"[2001:db8::1]", false},
                                         {"2001:db8::1:80", false},
                                         {"192.0.2.1", false},
                                         {"192.0.2.1:", false},
                                         {"host:80", false},
                                         {"[192.0.2.1:80", false}}) {
    auto parsed = parseEndpoint(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(formatEndpoint(*parsed), c.text);
    }
  }
}

}  // namespace
}  // namespace quorvel::wgctl
