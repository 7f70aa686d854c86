// libFuzzer target: everything the engine does with a datagram before it knows the sender is
// genuine: classification, MAC checks, handshake consumption, cookie replies, the replay window.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/detail/cookie.hpp"
#include "engine/detail/messages.hpp"
#include "engine/detail/noise.hpp"
#include "engine/detail/replay.hpp"

using namespace quorvel::engine;

namespace {

// Keys and handshake state that the inputs are tried against. The device under test is the
// initiator of one real handshake with a made-up peer, so a response or a cookie reply meets state
// that a genuine initiation left behind.
struct Fixture {
  StaticIdentity self;
  CookieChecker checker;
  CookieGenerator generator;
  HandshakeState pending;
  Fixture() {
    self.privateKey = x25519GeneratePrivate();
    self.publicKey = x25519PublicKey(self.privateKey);
    self.present = true;
    checker.setPublicKey(self.publicKey);
    StaticIdentity peer;
    peer.privateKey = x25519GeneratePrivate();
    peer.publicKey = x25519PublicKey(peer.privateKey);
    generator.setPeerPublicKey(peer.publicKey);
    Key shared;
    x25519(self.privateKey, peer.publicKey, shared);
    InitiationMessage message;
    // Fills both the message and the pending state; the MACs go on last because they are computed
    // over the finished message.
    createInitiation(self, peer.publicKey, shared, 1, pending, message);
    generator.addMacs(MutableBytes(reinterpret_cast<uint8_t*>(&message), sizeof(message)));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built at the first input and kept for the later ones, so keys are not generated anew for every
  // run.
  static Fixture fixture;
  uint32_t type = classifyMessage(data, size);
  Bytes message(data, size);
  const uint8_t source[6] = {10, 0, 0, 1, 0, 1};
  switch (static_cast<MessageType>(type)) {
    case MessageType::Initiation:
      // The handshake is consumed only behind a valid first MAC, while the two calls after it run
      // on any initiation.
      if (fixture.checker.checkMac1(message)) (void)consumeInitiation(fixture.self, readMessage<InitiationMessage>(data));
      (void)fixture.checker.checkMac2(message, source);
      (void)fixture.checker.createReply(message, 7, source);
      break;
    case MessageType::Response: {
      // Works on a copy, so one input cannot change the pending handshake that the next one starts
      // from.
      HandshakeState state = fixture.pending;
      TransportKeys keys;
      Key psk{};
      (void)consumeResponse(fixture.self, psk, readMessage<ResponseMessage>(data), state, keys);
      (void)fixture.checker.checkMac1(message);
      break;
    }
    case MessageType::CookieReply:
      (void)fixture.generator.consumeReply(readMessage<CookieReplyMessage>(data));
      break;
    case MessageType::Transport: {
      // The window outlives the input, so counters from earlier inputs can make a later one old or
      // repeated. The counter is the little-endian 64-bit number at byte 8 of a transport message.
      static ReplayWindow window;
      (void)window.accept(readLe64(data + 8));
      break;
    }
  }
  return 0;
}
