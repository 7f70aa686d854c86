// libFuzzer harness: everything the engine does with a datagram before it knows the sender is
// genuine: classification, MAC checks, handshake consumption, cookie replies, the replay window.
// Handshakes get a valid mac1 for the harness's fixed responder key before they are consumed, as
// an attacker who knows our public key would send them; otherwise the MAC check would stop
// nearly every input before the handshake parsers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/detail/cookie.hpp"
#include "engine/detail/messages.hpp"
#include "engine/detail/noise.hpp"
#include "engine/detail/replay.hpp"

using namespace quorvel::engine;

namespace {

constexpr uint8_t kMac1Label[] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};

Key fixedKey(uint8_t fill) {
  Key key;
  key.fill(fill);
  return key;
}

struct Fixture {
  StaticIdentity self;
  Key mac1Key;
  CookieChecker checker;
  CookieGenerator generator;
  HandshakeState pending;
  Fixture() {
    self.privateKey = fixedKey(0x11);
    self.publicKey = x25519PublicKey(self.privateKey);
    self.present = true;
    mac1Key = blake2s({Bytes(kMac1Label), Bytes(self.publicKey)});
    checker.setPublicKey(self.publicKey);
    StaticIdentity peer;
    peer.privateKey = fixedKey(0x22);
    peer.publicKey = x25519PublicKey(peer.privateKey);
    peer.present = true;
    generator.setPeerPublicKey(peer.publicKey);
    Key shared;
    x25519(self.privateKey, peer.publicKey, shared);
    InitiationMessage message;
    createInitiation(self, peer.publicKey, shared, 1, pending, message);
    generator.addMacs(MutableBytes(reinterpret_cast<uint8_t*>(&message), sizeof(message)));
  }

  // mac1 = MAC(HASH("mac1----" || our public key), message up to mac1).
  void signMac1(std::vector<uint8_t>& message) const {
    size_t mac1Offset = message.size() - kMacsSize;
    Mac mac1 = blake2sMac(mac1Key, {Bytes(message.data(), mac1Offset)});
    std::memcpy(message.data() + mac1Offset, mac1.data(), mac1.size());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  uint32_t type = classifyMessage(data, size);
  std::vector<uint8_t> message(data, data + size);
  const uint8_t source[6] = {10, 0, 0, 1, 0, 1};
  switch (static_cast<MessageType>(type)) {
    case MessageType::Initiation:
      (void)fixture.checker.checkMac1(message);
      fixture.signMac1(message);
      if (!fixture.checker.checkMac1(message)) __builtin_trap();
      (void)consumeInitiation(fixture.self, readMessage<InitiationMessage>(message.data()));
      (void)fixture.checker.checkMac2(message, source);
      (void)fixture.checker.createReply(message, 7, source);
      break;
    case MessageType::Response: {
      (void)fixture.checker.checkMac1(message);
      fixture.signMac1(message);
      if (!fixture.checker.checkMac1(message)) __builtin_trap();
      HandshakeState state = fixture.pending;
      TransportKeys keys;
      Key psk{};
      (void)consumeResponse(fixture.self, psk, readMessage<ResponseMessage>(message.data()), state, keys);
      break;
    }
    case MessageType::CookieReply:
      (void)fixture.generator.consumeReply(readMessage<CookieReplyMessage>(data));
      break;
    case MessageType::Transport: {
      static ReplayWindow window;
      (void)window.accept(readLe64(data + 8));
      break;
    }
  }
  return 0;
}
