/*
 * Checks how WireGuard device changes and answers are turned into generic netlink messages and
 * back, against bytes laid out by hand. Small builders compose from the inside out: integers
 * become attributes, attributes become nests, and genl puts the headers in front. The encoder's
 * output is compared with such bytes as hex text, or, when a change spans several messages, read
 * back with readSet and joined by public key. For the decoder, merge feeds hand-made messages into
 * a Device that keeps its state between calls, so a continued answer has to be merged in message
 * order.
 */
#include "wgctl/kernel.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wgctl/address.hpp"

namespace quorvel::wgctl {
namespace {

// Byte fixtures written from include/uapi/linux/wireguard.h and the netlink framing rules, without
// the code under test: little-endian host integers, 4-byte aligned attributes.
using Bytes = std::vector<uint8_t>;
// Given both to the request builders and to genl, so the byte comparison only needs the two sides
// to agree on it.
constexpr uint16_t kFamily = 0x1a;
// Occupies the top bit of the 16-bit type field, so WGDEVICE_A_PEERS | kNested still holds the
// plain attribute number in its low bits.
constexpr uint16_t kNested = NLA_F_NESTED;

Bytes u8(uint8_t v) { return {v}; }
Bytes u16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Socket addresses hold the port in network byte order, unlike the listen port attribute: 51820 is
// 0xca6c, so be16 gives ca 6c where u16 gives 6c ca.
Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// The low word goes first, so 1 << 40 becomes five zero bytes, then 01, then two zero bytes.
Bytes u64(uint64_t v) {
  Bytes out = u32(uint32_t(v));
  Bytes high = u32(uint32_t(v >> 32));
  out.insert(out.end(), high.begin(), high.end());
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The terminating zero belongs to the payload and is counted in the attribute length: "wg0" takes
// 4 bytes and gives an attribute of length 8.
Bytes text(std::string_view s) {
  Bytes out(s.begin(), s.end());
  out.push_back(0);
  return out;
}
// The length covers the 4-byte header and the payload but not this attribute's own padding: u8(32)
// is stored with length 5 and fills 8 bytes. A nest does count the padding of the attributes
// inside it, because that is already part of its payload.
Bytes attr(uint16_t type, const Bytes& payload) {
  Bytes out = concat({u16(uint16_t(4 + payload.size())), u16(type), payload});
  while (out.size() % 4) out.push_back(0);
  return out;
}
Bytes key(uint8_t byte) { return Bytes(32, byte); }
// Tests give each key its own fill byte, so two keys swapped by the code show up as a mismatch.
Key filled(uint8_t byte) {
  Key::Bytes bytes;
  bytes.fill(byte);
  return Key(bytes);
}
// The 16 bytes are nlmsghdr and the 4 are genlmsghdr, holding command, version 1 and two reserved
// bytes. Sequence number and port id are written as zero, so a request compared with this must
// leave them zero too. A request holding just the name "wg0" is 20 + 8 = 28 bytes long.
Bytes genl(uint8_t command, uint16_t flags, const Bytes& attributes) {
  const uint32_t length = 16 + 4 + uint32_t(attributes.size());
  return concat({u32(length), u16(kFamily), u16(flags), u32(0), u32(0), {command, 1, 0, 0}, attributes});
}
// Hexadecimal text, so that a mismatch shows where it is.
std::string hexText(const Bytes& bytes) {
  std::string out;
  // A space before every fourth byte lines the groups up with netlink's alignment, so an attribute
  // starts at a group boundary. The 28-byte request for "wg0" begins " 1c000000 1a000100".
  for (size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02x}", i % 4 ? "" : " ", bytes[i]);
  return out;
}
// Takes the message with its headers, so a wrong length, flag or command fails the comparison as
// well as a wrong attribute.
std::string wire(const netlink::Message& message) {
  return hexText({message.bytes().begin(), message.bytes().end()});
}

// Matches sockaddr_in: 2 bytes of family, 2 of port, 4 of address and 8 of zero fill, 16 in all.
Bytes sockaddrIn(std::array<uint8_t, 4> ip, uint16_t port) {
  return concat({u16(2), be16(port), Bytes(ip.begin(), ip.end()), Bytes(8, 0)});
}
// Matches sockaddr_in6, 28 bytes in all. The two zero words around the address are flow info and
// scope id.
Bytes sockaddrIn6(const Bytes& ip, uint16_t port) {
  return concat({u16(10), be16(port), u32(0), ip, u32(0)});
}

IpNetwork network(std::string_view s) { return parseNetwork(s).value(); }

// The flags are compared too, so a builder that also set a dump or acknowledge flag would fail
// here.
TEST(KernelMessages, GetDeviceRequest) {
  EXPECT_EQ(wire(kernel::getDeviceRequest(kFamily, "wg0")),
            hexText(genl(WG_CMD_GET_DEVICE, NLM_F_REQUEST, attr(WGDEVICE_A_IFNAME, text("wg0")))));
}

// Comparing bytes pins the order of attributes, not just their values: the peer list closes the
// device, and the allowed IPs close a peer. The two replace switches do not appear as attributes
// of their own but as bits in the flags of the device and of the peer.
TEST(KernelMessages, SetDeviceRequestCarriesEveryItem) {
  DeviceConfig config;
  config.privateKey = filled(1);
  config.listenPort = 51820;
  config.firewallMark = 7;
  config.replacePeers = true;
  PeerConfig& peer = config.peers.emplace_back();
  peer.publicKey = filled(2);
  peer.presharedKey = filled(3);
  peer.endpoint = parseEndpoint("192.0.2.1:51820").value();
  peer.persistentKeepaliveInterval = std::chrono::seconds(25);
  peer.replaceAllowedIps = true;
  peer.allowedIps = {network("10.0.0.2/32"), network("fd00::/64")};
  // A removal is expected to go out as just the public key and WGPEER_F_REMOVE_ME.
  PeerConfig& removed = config.peers.emplace_back();
  removed.publicKey = filled(4);
  removed.remove = true;

  Bytes fd00(16, 0);
  fd00[0] = 0xfd;
  // Nests carry NLA_F_NESTED, as wg sends them and strict kernels want them.
  const Bytes expected = genl(
      WG_CMD_SET_DEVICE, NLM_F_REQUEST,
      concat({attr(WGDEVICE_A_IFNAME, text("wg0")), attr(WGDEVICE_A_PRIVATE_KEY, key(1)),
              attr(WGDEVICE_A_LISTEN_PORT, u16(51820)), attr(WGDEVICE_A_FWMARK, u32(7)),
              attr(WGDEVICE_A_FLAGS, u32(WGDEVICE_F_REPLACE_PEERS)),
              attr(WGDEVICE_A_PEERS | kNested,
                   concat({attr(0 | kNested, concat({attr(WGPEER_A_PUBLIC_KEY, key(2)),
                                           attr(WGPEER_A_PRESHARED_KEY, key(3)),
                                           attr(WGPEER_A_ENDPOINT, sockaddrIn({192, 0, 2, 1}, 51820)),
                                           attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u16(25)),
                                           attr(WGPEER_A_FLAGS, u32(WGPEER_F_REPLACE_ALLOWEDIPS)),
                                           attr(WGPEER_A_ALLOWEDIPS | kNested,
                                                concat({attr(0 | kNested, concat({attr(WGALLOWEDIP_A_FAMILY, u16(2)),
                                                                        attr(WGALLOWEDIP_A_IPADDR, {10, 0, 0, 2}),
                                                                        attr(WGALLOWEDIP_A_CIDR_MASK, u8(32))})),
                                                        attr(0 | kNested, concat({attr(WGALLOWEDIP_A_FAMILY, u16(10)),
                                                                        attr(WGALLOWEDIP_A_IPADDR, fd00),
                                                                        attr(WGALLOWEDIP_A_CIDR_MASK, u8(64))}))}))})),
                           attr(0 | kNested, concat({attr(WGPEER_A_PUBLIC_KEY, key(4)),
                                           attr(WGPEER_A_FLAGS, u32(WGPEER_F_REMOVE_ME))}))}))}));

  auto messages = kernel::setDeviceRequests(kFamily, "wg0", config);
  // Must stop the test on failure, since the next line indexes the first message.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(wire(messages[0]), hexText(expected));
}

// Items left unset must be absent rather than sent as zero, which would change the device.
// Likewise an empty peer list yields no WGDEVICE_A_PEERS at all, not an empty nest.
TEST(KernelMessages, SetDeviceWithoutPeersSendsNoPeerList) {
  DeviceConfig config;
  config.listenPort = 1;
  auto messages = kernel::setDeviceRequests(kFamily, "wg0", config);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(wire(messages[0]),
            hexText(genl(WG_CMD_SET_DEVICE, NLM_F_REQUEST,
                         concat({attr(WGDEVICE_A_IFNAME, text("wg0")), attr(WGDEVICE_A_LISTEN_PORT, u16(1))}))));
}

// What one SET message says about one peer.
struct Fragment {
  // Identifies the peer when its fragments from several messages are joined again.
  Key publicKey;
  // Stays 0 when the message has no flags attribute for the peer.
  uint32_t flags = 0;
  bool hasPresharedKey = false;
  std::vector<IpNetwork> allowedIps;
};

// One SET message read back, with its peers in wire order.
struct ReadSet {
  // Set by the private key or the device flags; the interface name does not count.
  bool hasDeviceItems = false;
  std::vector<Fragment> fragments;
};

// Descends from the device attributes through peers, peer items and allowed IP entries to the
// fields of an entry, one callback per level. It uses the netlink helpers of the program itself,
// so unlike the byte comparisons above it depends on them being right.
ReadSet readSet(const netlink::Message& message) {
  ReadSet read;
  // The offset skips the genlmsghdr that lies between the netlink header and the first attribute.
  auto status = netlink::forEachAttribute(message.header(), sizeof(genlmsghdr), [&](const nlattr* a) -> Status {
    const uint16_t type = netlink::attributeType(a);
    if (type == WGDEVICE_A_PRIVATE_KEY || type == WGDEVICE_A_FLAGS) read.hasDeviceItems = true;
    if (type != WGDEVICE_A_PEERS) return {};
    return netlink::forEachNested(a, [&](const nlattr* peer) -> Status {
      // The reference into the vector stays valid while this peer is read, because the next
      // fragment is added only after the inner walk has returned.
      Fragment& fragment = read.fragments.emplace_back();
      return netlink::forEachNested(peer, [&](const nlattr* item) -> Status {
        switch (netlink::attributeType(item)) {
          case WGPEER_A_PUBLIC_KEY: {
            Key::Bytes bytes;
            std::copy_n(netlink::payload(item).begin(), 32, bytes.begin());
            fragment.publicKey = Key(bytes);
            break;
          }
          case WGPEER_A_FLAGS:
            fragment.flags = netlink::readU32(item).value();
            break;
          case WGPEER_A_PRESHARED_KEY:
            fragment.hasPresharedKey = true;
            break;
          case WGPEER_A_ALLOWEDIPS:
            return netlink::forEachNested(item, [&](const nlattr* entry) -> Status {
              IpNetwork network;
              netlink::forEachNested(entry, [&](const nlattr* field) -> Status {
                if (netlink::attributeType(field) == WGALLOWEDIP_A_IPADDR) {
                  // The payload length, 4 or 16 bytes, already tells IPv4 from IPv6, so the family
                  // attribute is not read.
                  network.address.assign(netlink::payload(field).begin(), netlink::payload(field).end());
                }
                if (netlink::attributeType(field) == WGALLOWEDIP_A_CIDR_MASK) {
                  network.prefixLength = netlink::readU8(field).value();
                }
                return {};
              });
              fragment.allowedIps.push_back(network);
              return {};
            });
        }
        return {};
      });
    });
  });
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(status);
  return read;
}

// Forces splits both inside a peer and between peers, then rebuilds the configuration from the
// messages. In the layout above an IPv6 allowed IP takes 4 + 8 + 20 + 8 = 40 bytes, so the 600 of
// the first peer need 24000 bytes, more than five messages of 4096. The other 200 peers, at 128
// bytes each, add 25600 more.
TEST(KernelMessages, LargeChangesAreSplitAsWgSplitsThem) {
  DeviceConfig config;
  config.privateKey = filled(1);
  config.replacePeers = true;
  // One peer with more allowed IPs than a message holds, then many small peers.
  for (int p = 0; p < 201; ++p) {
    PeerConfig& peer = config.peers.emplace_back();
    // Peers next to each other need different keys, since the loop below takes a repeated key for
    // the same peer going on.
    Key::Bytes bytes{};
    bytes[0] = uint8_t(p);
    bytes[1] = uint8_t(p >> 8);
    bytes[2] = 0x77;
    peer.publicKey = Key(bytes);
    peer.presharedKey = filled(9);
    peer.replaceAllowedIps = true;
    const int count = p == 0 ? 600 : 1;
    for (int i = 0; i < count; ++i) {
      // Peer and entry number are both part of the address, so a lost, doubled or reordered entry
      // is noticed: peer 0, entry 599 is fd00::0:257.
      peer.allowedIps.push_back(network(fmt::format("fd00::{:x}:{:x}/128", p, i)));
    }
  }

  constexpr size_t kCapacity = 4096;
  auto messages = kernel::setDeviceRequests(kFamily, "wg0", config, kCapacity);
  ASSERT_GT(messages.size(), 6u);

  std::vector<Fragment> merged;
  for (size_t m = 0; m < messages.size(); ++m) {
    EXPECT_LE(messages[m].header()->nlmsg_len, kCapacity);
    const ReadSet read = readSet(messages[m]);
    EXPECT_EQ(read.hasDeviceItems, m == 0) << "device items and replace-peers only in the first";
    for (const Fragment& fragment : read.fragments) {
      // Looking at the last merged peer is enough as long as the fragments of a peer follow one
      // another. If a peer came back after another one, it would be added a second time and the
      // count below would not match.
      const bool continued = !merged.empty() && merged.back().publicKey == fragment.publicKey;
      // The replace flag and the preshared key travel once, where the peer starts.
      EXPECT_EQ((fragment.flags & WGPEER_F_REPLACE_ALLOWEDIPS) != 0, !continued);
      EXPECT_EQ(fragment.hasPresharedKey, !continued);
      if (continued) {
        auto& allowed = merged.back().allowedIps;
        allowed.insert(allowed.end(), fragment.allowedIps.begin(), fragment.allowedIps.end());
      } else {
        merged.push_back(fragment);
      }
    }
  }
  // Has to hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(merged.size(), config.peers.size());
  for (size_t p = 0; p < merged.size(); ++p) {
    EXPECT_EQ(merged[p].publicKey, config.peers[p].publicKey);
    EXPECT_EQ(merged[p].allowedIps, config.peers[p].allowedIps) << "peer " << p;
  }
}

// A GET answer in two messages, as the kernel sends a device whose peer list runs over: the
// second repeats the first peer's key to go on with its allowed IPs.
Bytes fd(uint8_t last) {
  // Gives fd00:: with the last byte filled in, so fd(2) is fd00::2.
  Bytes ip(16, 0);
  ip[0] = 0xfd;
  ip[15] = last;
  return ip;
}
// The family follows from the address length, so a family that contradicts its address has to be
// built by hand, as one malformed case does.
Bytes allowedIp(const Bytes& ip, uint8_t cidr) {
  return attr(0 | kNested, concat({attr(WGALLOWEDIP_A_FAMILY, u16(ip.size() == 4 ? 2 : 10)),
                                   attr(WGALLOWEDIP_A_IPADDR, ip), attr(WGALLOWEDIP_A_CIDR_MASK, u8(cidr))}));
}
// Returns one complete peer nest; the endpoint can be replaced to test other address forms. The
// handshake time is a pair of 64-bit seconds and nanoseconds, and 1 << 40 sent bytes would show a
// counter cut to 32 bits.
Bytes firstPeer(const Bytes& endpoint = sockaddrIn6(fd(1), 7000)) {
  return attr(0 | kNested,
              concat({attr(WGPEER_A_PUBLIC_KEY, key(2)), attr(WGPEER_A_PRESHARED_KEY, key(3)),
                      attr(WGPEER_A_ENDPOINT, endpoint),
                      attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u16(25)),
                      attr(WGPEER_A_LAST_HANDSHAKE_TIME, concat({u64(1700000000), u64(250000000)})),
                      attr(WGPEER_A_RX_BYTES, u64(92)), attr(WGPEER_A_TX_BYTES, u64(1ull << 40)),
                      attr(WGPEER_A_PROTOCOL_VERSION, u32(1)),
                      attr(WGPEER_A_ALLOWEDIPS | kNested,
                           concat({allowedIp({10, 0, 0, 2}, 32), allowedIp(fd(2), 128)}))}));
}
// Expects peers already wrapped in their own nests and adds only the list around them. A malformed
// case below overwrites byte 28, which belongs to the second attribute only while the 8-byte
// listen port stays first.
Bytes firstMessage(const Bytes& peers) {
  return genl(WG_CMD_GET_DEVICE, NLM_F_MULTI,
              concat({attr(WGDEVICE_A_LISTEN_PORT, u16(51820)), attr(WGDEVICE_A_FWMARK, u32(0)),
                      attr(WGDEVICE_A_IFINDEX, u32(5)), attr(WGDEVICE_A_IFNAME, text("wg0")),
                      attr(WGDEVICE_A_PRIVATE_KEY, key(1)), attr(WGDEVICE_A_PUBLIC_KEY, key(8)),
                      attr(WGDEVICE_A_PEERS | kNested, peers)}));
}
// Carries no device items, so merging it must leave those from the first message as they are. Key
// 2 goes on with one more allowed IP, while key 4 starts a new peer.
Bytes secondMessage() {
  return genl(WG_CMD_GET_DEVICE, NLM_F_MULTI,
              attr(WGDEVICE_A_PEERS | kNested,
                   concat({attr(0 | kNested, concat({attr(WGPEER_A_PUBLIC_KEY, key(2)),
                                                     attr(WGPEER_A_ALLOWEDIPS | kNested,
                                                          allowedIp({10, 1, 0, 0}, 16))})),
                           attr(0 | kNested, concat({attr(WGPEER_A_PUBLIC_KEY, key(4))}))})));
}

// The size of the vector is not passed on, so the length that genl wrote into the header is the
// only bound the decoder gets.
Status merge(const Bytes& bytes, Device& device) {
  return kernel::mergeDeviceMessage(*reinterpret_cast<const nlmsghdr*>(bytes.data()), device);
}

// Both messages go into the same Device. Three peer nests arrive, but two of them share key 2, so
// two peers must come out.
TEST(KernelMessages, GetAnswerIsMergedAcrossMessages) {
  Device device;
  ASSERT_TRUE(merge(firstMessage(firstPeer()), device));
  ASSERT_TRUE(merge(secondMessage(), device));

  EXPECT_EQ(device.name, "wg0");
  EXPECT_EQ(device.privateKey, filled(1));
  EXPECT_EQ(device.publicKey, filled(8));
  EXPECT_EQ(device.listenPort, 51820);
  EXPECT_EQ(device.firewallMark, 0u);
  ASSERT_EQ(device.peers.size(), 2u);
  const Peer& peer = device.peers[0];
  EXPECT_EQ(peer.publicKey, filled(2));
  EXPECT_EQ(peer.presharedKey, filled(3));
  ASSERT_TRUE(peer.endpoint);
  EXPECT_EQ(formatEndpoint(*peer.endpoint), "[fd00::1]:7000");
  EXPECT_EQ(peer.persistentKeepaliveInterval, std::chrono::seconds(25));
  // The 250000000 nanoseconds of the fixture are the 250 milliseconds here.
  EXPECT_EQ(peer.lastHandshakeTime.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  EXPECT_EQ(peer.receiveBytes, 92u);
  EXPECT_EQ(peer.transmitBytes, 1ull << 40);
  EXPECT_EQ(peer.protocolVersion, 1u);
  // The entry from the second message is appended to the two from the first, rather than replacing
  // them.
  EXPECT_EQ(peer.allowedIps,
            (std::vector<IpNetwork>{network("10.0.0.2/32"), network("fd00::2/128"), network("10.1.0.0/16")}));
  EXPECT_EQ(device.peers[1].publicKey, filled(4));
  EXPECT_TRUE(device.peers[1].allowedIps.empty());
  EXPECT_FALSE(device.peers[1].endpoint);
}

TEST(KernelMessages, IPv4EndpointIsRead) {
  Device device;
  ASSERT_TRUE(merge(firstMessage(firstPeer(sockaddrIn({192, 0, 2, 7}, 51820))), device));
  EXPECT_EQ(formatEndpoint(*device.peers.at(0).endpoint), "192.0.2.7:51820");
}

TEST(KernelMessages, MalformedGetAnswersFail) {
  // Puts a valid key in front, so the peer is not refused merely for lacking one.
  const auto peerWith = [](const Bytes& items) {
    return attr(0 | kNested, concat({attr(WGPEER_A_PUBLIC_KEY, key(2)), items}));
  };
  struct Case {
    const char* name;
    Bytes message;
  };
  // Sizes are chosen to leave one thing wrong. The endpoint of family 1 has 2 + 14 = 16 bytes, a
  // proper IPv4 size, so only its family is at fault; the next has the IPv4 family but 2 + 26 = 28
  // bytes. A handshake at 1 << 62 seconds fits its 64-bit field but would overflow 64 bits once
  // counted in nanoseconds.
  const std::vector<Case> cases = {
      {"short device key", genl(0, 0, attr(WGDEVICE_A_PUBLIC_KEY, Bytes(31, 1)))},
      {"port of 4 bytes", genl(0, 0, attr(WGDEVICE_A_LISTEN_PORT, u32(1)))},
      {"peer without key", firstMessage(attr(0, attr(WGPEER_A_RX_BYTES, u64(1))))},
      {"endpoint of another family", firstMessage(peerWith(attr(WGPEER_A_ENDPOINT, concat({u16(1), Bytes(14, 0)}))))},
      {"IPv4 endpoint of IPv6 size", firstMessage(peerWith(attr(WGPEER_A_ENDPOINT, concat({u16(2), Bytes(26, 0)}))))},
      {"handshake time of 8 bytes", firstMessage(peerWith(attr(WGPEER_A_LAST_HANDSHAKE_TIME, u64(1))))},
      {"handshake time beyond the clock",
       firstMessage(peerWith(attr(WGPEER_A_LAST_HANDSHAKE_TIME, concat({u64(1ull << 62), u64(0)}))))},
      {"transfer of 4 bytes", firstMessage(peerWith(attr(WGPEER_A_RX_BYTES, u32(1))))},
      {"IPv4 allowed IP of 16 bytes",
       firstMessage(peerWith(attr(WGPEER_A_ALLOWEDIPS,
                                  attr(0, concat({attr(WGALLOWEDIP_A_FAMILY, u16(2)),
                                                  attr(WGALLOWEDIP_A_IPADDR, fd(1)),
                                                  attr(WGALLOWEDIP_A_CIDR_MASK, u8(32))})))))},
      {"prefix beyond the family",
       firstMessage(peerWith(attr(WGPEER_A_ALLOWEDIPS, allowedIp({10, 0, 0, 0}, 33))))},
      {"allowed IP without prefix",
       firstMessage(peerWith(attr(WGPEER_A_ALLOWEDIPS,
                                  attr(0, concat({attr(WGALLOWEDIP_A_FAMILY, u16(2)),
                                                  attr(WGALLOWEDIP_A_IPADDR, {10, 0, 0, 0})})))))},
      {"attribute running past the message", [] {
         Bytes bytes = firstMessage(firstPeer());
         bytes[20 + 8] = 0xff;  // the length of the second attribute
         return bytes;
       }()},
  };
  for (const auto& c : cases) {
    // A new Device for each case, so that nothing merged before an error reaches the next one.
    Device device;
    EXPECT_FALSE(merge(c.message, device)) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::wgctl
