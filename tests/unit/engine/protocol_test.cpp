// Protocol state without sockets: the handshake between two identities, cookies, the replay
// window and the allowed-IPs table.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/detail/allowed_ips.hpp"
#include "engine/detail/cookie.hpp"
#include "engine/detail/noise.hpp"
#include "engine/detail/replay.hpp"

namespace quorvel::engine {
namespace {

// Drives the protocol state purely in memory, with messages passed from one object to the other as
// plain structs. The handshake tests create an initiation with one identity, consume it with
// another, and carry the resulting state into the response, from which both sides obtain their
// transport keys. The cookie test plays sender and receiver over a single buffer, and the replay
// tests feed counters to a window in chosen orders. The allowed-IPs tests use made-up peer
// addresses as mere labels, so those pointers must never be dereferenced.
StaticIdentity makeIdentity() {
  StaticIdentity identity;
  identity.privateKey = x25519GeneratePrivate();
  identity.publicKey = x25519PublicKey(identity.privateKey);
  identity.present = true;
  return identity;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns a Key.
Key staticStatic(const StaticIdentity& self, const Key& remote) {
  Key shared;
  EXPECT_TRUE(x25519(self.privateKey, remote, shared));
  return shared;
}

// Two fresh identities and the messages between them. initiate() has to run first: it fills the
// initiation the responder consumes and the initiatorState that consumeResponse needs later.
struct Handshake {
  StaticIdentity initiator = makeIdentity();
  StaticIdentity responder = makeIdentity();
  Key psk{};
  HandshakeState initiatorState, responderState;
  InitiationMessage initiation;
  ResponseMessage response;

  bool initiate() {
    // 11 is the initiator's own index. It comes back as remoteIndex on the responder's side and as
    // the receiver of the response.
    return createInitiation(initiator, responder.publicKey, staticStatic(initiator, responder.publicKey), 11,
                            initiatorState, initiation);
  }
};

TEST(Handshake, BothSidesDeriveMatchingKeys) {
  for (bool withPsk : {false, true}) {
    Handshake h;
    if (withPsk) randomBytes(h.psk);
    ASSERT_TRUE(h.initiate());
    // The responder is not told who is calling; it learns the initiator's public key from the
    // message itself.
    auto consumed = consumeInitiation(h.responder, h.initiation);
    ASSERT_TRUE(consumed);
    EXPECT_EQ(consumed->remoteStatic, h.initiator.publicKey);
    EXPECT_EQ(consumed->state.remoteIndex, 11u);

    TransportKeys responderKeys, initiatorKeys;
    // Continues from the state that consumeInitiation returned, so the two calls must happen in
    // this order on the same state.
    ASSERT_TRUE(createResponse(h.initiator.publicKey, h.psk, 22, consumed->state, h.response, responderKeys));
    EXPECT_EQ(readLe32(h.response.receiver), 11u);
    EXPECT_EQ(readLe32(h.response.sender), 22u);
    ASSERT_TRUE(consumeResponse(h.initiator, h.psk, h.response, h.initiatorState, initiatorKeys));
    // Keys match crosswise, one side's sending key being the other's receiving key, and the two
    // directions must not share a key.
    EXPECT_EQ(initiatorKeys.sendKey, responderKeys.receiveKey);
    EXPECT_EQ(initiatorKeys.receiveKey, responderKeys.sendKey);
    EXPECT_NE(initiatorKeys.sendKey, initiatorKeys.receiveKey);
  }
}

TEST(Handshake, RejectsTamperingWrongKeysAndMismatchedPresharedKeys) {
  Handshake h;
  ASSERT_TRUE(h.initiate());
  // Every byte of the authenticated part matters.
  for (size_t offset : {offsetof(InitiationMessage, ephemeral), offsetof(InitiationMessage, encryptedStatic),
                        offsetof(InitiationMessage, encryptedTimestamp) + 27}) {
    // Tampering is done on a copy, because the untouched initiation is consumed again below.
    InitiationMessage tampered = h.initiation;
    reinterpret_cast<uint8_t*>(&tampered)[offset] ^= 1;
    EXPECT_FALSE(consumeInitiation(h.responder, tampered)) << offset;
  }
  // Addressed to somebody else.
  EXPECT_FALSE(consumeInitiation(makeIdentity(), h.initiation));

  // The rejected attempts above must not stop the genuine initiation from being accepted.
  auto consumed = consumeInitiation(h.responder, h.initiation);
  ASSERT_TRUE(consumed);
  Key otherPsk;
  randomBytes(otherPsk);
  TransportKeys keys;
  // Creating the response succeeds even with the wrong preshared key, since the responder has
  // nothing to compare it with. The mismatch shows only when the initiator consumes the response.
  ASSERT_TRUE(createResponse(h.initiator.publicKey, otherPsk, 22, consumed->state, h.response, keys));
  // Taken before the failing call, to compare with the state after it.
  HandshakeState before = h.initiatorState;
  EXPECT_FALSE(consumeResponse(h.initiator, h.psk, h.response, h.initiatorState, keys));
  // A failed response leaves the initiator's state as it was: the real response may follow.
  EXPECT_EQ(std::memcmp(&before, &h.initiatorState, sizeof(before)), 0);
}

TEST(Handshake, TimestampsGrow) {
  Timestamp first = tai64nNow();
  Timestamp second = tai64nNow();
  // The seconds and nanoseconds are stored big-endian, so comparing bytes compares times. Equality
  // is allowed because two calls in quick succession may read the same time.
  EXPECT_LE(std::memcmp(first.data(), second.data(), 12), 0);
  EXPECT_EQ(first[0], 0x40);  // 2^62 + 10 + seconds since 1970
}

TEST(Cookies, Mac1AndCookieReplyRoundTrip) {
  StaticIdentity responder = makeIdentity();
  CookieChecker checker;
  checker.setPublicKey(responder.publicKey);
  CookieGenerator generator;
  generator.setPeerPublicKey(responder.publicKey);

  InitiationMessage message{};
  // Random content stands for any message; addMacs then writes the macs into the same buffer.
  randomBytes(MutableBytes(reinterpret_cast<uint8_t*>(&message), sizeof(message)));
  MutableBytes bytes(reinterpret_cast<uint8_t*>(&message), sizeof(message));
  generator.addMacs(bytes);
  EXPECT_TRUE(checker.checkMac1(bytes));
  // Four address bytes and two port bytes, the form in which the checker is given a sender here.
  const uint8_t source[6] = {192, 168, 1, 2, 0x12, 0x34};
  EXPECT_FALSE(checker.checkMac2(bytes, source));  // no cookie yet: mac2 is zero

  CookieReplyMessage reply = checker.createReply(bytes, 5, source);
  EXPECT_EQ(readLe32(reply.receiver), 5u);
  ASSERT_TRUE(generator.consumeReply(reply));
  EXPECT_FALSE(generator.consumeReply(reply));  // once only
  // Same buffer, but the generator now holds a cookie, so this call also writes a mac2 that the
  // checker accepts.
  generator.addMacs(bytes);
  EXPECT_TRUE(checker.checkMac1(bytes));
  EXPECT_TRUE(checker.checkMac2(bytes, source));
  // Differs in the last address byte only: a cookie issued to one sender must not serve another.
  const uint8_t otherSource[6] = {192, 168, 1, 3, 0x12, 0x34};
  EXPECT_FALSE(checker.checkMac2(bytes, otherSource));

  // Comes last because it spoils the message. Byte 0 lies outside the macs, so this shows that
  // mac1 covers the content.
  bytes[0] ^= 1;
  EXPECT_FALSE(checker.checkMac1(bytes));
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow window;
  EXPECT_TRUE(window.accept(0));
  EXPECT_FALSE(window.accept(0));
  EXPECT_TRUE(window.accept(2));
  EXPECT_TRUE(window.accept(1));
  EXPECT_FALSE(window.accept(1));
  // Far ahead: the old counters fall out of the window, recent gaps may still fill.
  uint64_t top = 100000;
  EXPECT_TRUE(window.accept(top));
  // Counter 3 was never seen, so it is refused for its age alone and not as a repeat.
  EXPECT_FALSE(window.accept(3));
  // The lower edge is inclusive: exactly kWindowSize behind the highest counter is still accepted,
  // one further back is not.
  EXPECT_TRUE(window.accept(top - ReplayWindow::kWindowSize));
  EXPECT_FALSE(window.accept(top - ReplayWindow::kWindowSize - 1));
  EXPECT_TRUE(window.accept(top - 1));
  EXPECT_FALSE(window.accept(top - 1));
  // The limit itself is already refused, although it is new and far ahead of the window.
  EXPECT_FALSE(window.accept(kRejectAfterMessages));
  EXPECT_FALSE(window.accept(~uint64_t{0}));
}

TEST(ReplayWindow, ReorderedStreamAcceptsAllOnce) {
  ReplayWindow window;
  // Blocks of counters arriving in reverse order, each one twice.
  for (uint64_t block = 0; block < 200; ++block)
    for (int repeat = 0; repeat < 2; ++repeat)
      for (uint64_t i = 0; i < 50; ++i) {
        // Block 0 arrives as 49 down to 0 and block 1 as 99 down to 50. The first round of each
        // block must be accepted in full and the second refused in full.
        uint64_t counter = block * 50 + (49 - i);
        EXPECT_EQ(window.accept(counter), repeat == 0) << counter;
      }
}

IpNetwork network(const char* text, int prefix) {
  IpNetwork n;
  // A colon occurs only in IPv6 text, so it decides the family.
  n.family = std::strchr(text, ':') ? AF_INET6 : AF_INET;
  inet_pton(n.family, text, n.address.data());
  n.prefixLength = static_cast<uint8_t>(prefix);
  maskNetwork(n);
  return n;
}

Peer* lookup(const AllowedIps& table, const char* address) {
  // A full-length prefix, so masking leaves the address whole.
  IpNetwork n = network(address, std::strchr(address, ':') ? 128 : 32);
  return table.lookup(n.family, n.address.data());
}

TEST(AllowedIps, LongestPrefixWinsPerFamily) {
  // Peers are only compared by address here.
  auto a = std::shared_ptr<Peer>(reinterpret_cast<Peer*>(0x10), [](Peer*) {});
  // The empty deleter is essential: the default one would try to delete an object at this made-up
  // address.
  auto b = std::shared_ptr<Peer>(reinterpret_cast<Peer*>(0x20), [](Peer*) {});
  AllowedIps table;
  table.insert(network("0.0.0.0", 0), a);
  table.insert(network("10.1.0.0", 16), b);
  table.insert(network("10.1.2.3", 32), a);
  table.insert(network("fd00::", 8), b);
  table.insert(network("fd00::1", 128), a);

  EXPECT_EQ(lookup(table, "8.8.8.8"), a.get());
  EXPECT_EQ(lookup(table, "10.1.9.9"), b.get());
  EXPECT_EQ(lookup(table, "10.1.2.3"), a.get());
  EXPECT_EQ(lookup(table, "fd00::2"), b.get());
  EXPECT_EQ(lookup(table, "fd00::1"), a.get());
  // No IPv6 network covers this address, and the IPv4 default route must not answer for the other
  // family.
  EXPECT_EQ(lookup(table, "2001:db8::1"), nullptr);

  // Host bits are cleared; a network moves to the peer that names it last.
  table.insert(network("10.1.77.77", 16), a);
  EXPECT_EQ(lookup(table, "10.1.9.9"), a.get());

  auto networksOfA = table.networksOf(a.get());
  // The default route, the /16 just taken over, the /32 and the IPv6 /128. The checks below rely
  // on the order: IPv4 first, shorter prefixes before longer.
  ASSERT_EQ(networksOfA.size(), 4u);
  EXPECT_EQ(networksOfA[0].prefixLength, 0);
  EXPECT_EQ(networksOfA[1].prefixLength, 16);
  EXPECT_EQ(networksOfA[3].family, AF_INET6);

  table.removePeer(a.get());
  // Null and not b, because b lost the /16 to a above and a's default route went with it. The IPv6
  // lookup below falls back to b's /8.
  EXPECT_EQ(lookup(table, "10.1.2.3"), nullptr);
  EXPECT_EQ(lookup(table, "fd00::1"), b.get());
  EXPECT_TRUE(table.networksOf(a.get()).empty());
}

TEST(AllowedIps, ThousandsOfPeersComeAndGo) {
  // A server's table: one /32 per client. Peers are only compared by address here.
  constexpr int kPeers = 5000;
  std::vector<std::shared_ptr<Peer>> peers;
  AllowedIps table;
  for (int i = 0; i < kPeers; ++i) {
    // Steps of 16 from 0x1000 give each peer its own non-null address.
    peers.push_back(std::shared_ptr<Peer>(reinterpret_cast<Peer*>(uintptr_t(0x1000 + 16 * i)), [](Peer*) {}));
    IpNetwork n;
    n.family = AF_INET;
    // The index is spread over the last two bytes: 4999 becomes 10.8.19.135.
    n.address = {10, 8, uint8_t(i >> 8), uint8_t(i)};
    n.prefixLength = 32;
    table.insert(n, peers.back());
  }
  // Addresses 2k and 2k + 1 differ only in their last bit, so each removal takes away the closest
  // neighbour of an entry that must survive.
  for (int i = 0; i < kPeers; i += 2) table.removePeer(peers[i].get());
  for (int i = 0; i < kPeers; ++i) {
    uint8_t address[4] = {10, 8, uint8_t(i >> 8), uint8_t(i)};
    EXPECT_EQ(table.lookup(AF_INET, address), i % 2 ? peers[i].get() : nullptr) << i;
    // Checks the list kept per peer as well as the lookup, since removal has to clear both.
    EXPECT_EQ(table.networksOf(peers[i].get()).size(), i % 2 ? 1u : 0u) << i;
  }
}

}  // namespace
}  // namespace quorvel::engine
