#pragma once
// The Noise_IKpsk2 handshake of WireGuard: building and consuming initiations and responses and
// deriving the transport keys. Pure functions over keys and message bytes; the device decides
// which peer a message belongs to and what happens with the result.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/detail/crypto.hpp"
#include "engine/detail/messages.hpp"

namespace quorvel::engine {

using Timestamp = std::array<uint8_t, 12>;  // TAI64N

Timestamp tai64nNow();

struct StaticIdentity {
  Key privateKey{};
  Key publicKey{};
  bool present = false;
};

// The handshake state one peer keeps between messages.
struct HandshakeState {
  enum class Stage { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated };
  Stage stage = Stage::Zeroed;
  Hash hash{};
  Hash chainingKey{};
  Key localEphemeral{};
  Key remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  void zero();
};

struct TransportKeys {
  Key sendKey;
  Key receiveKey;
};

// Initiator, first message. Fills everything but the two MACs. `localIndex` is the sender index.
// Fails when a Diffie-Hellman result is zero (a small-order peer key).
bool createInitiation(const StaticIdentity& self, const Key& remoteStatic, const Key& staticStatic,
                      uint32_t localIndex, HandshakeState& state, InitiationMessage& message);

// Responder, first half: decrypts the initiator's static key and timestamp. The result is kept
// until the device has found the peer and checked the timestamp.
struct ConsumedInitiation {
  Key remoteStatic;
  Timestamp timestamp;
  HandshakeState state;  // stage InitiationConsumed, remote index and ephemeral filled
};
std::optional<ConsumedInitiation> consumeInitiation(const StaticIdentity& self, const InitiationMessage& message);

// Responder, second message (MACs left empty). Derives the keys the responder will use.
bool createResponse(const Key& remoteStatic, const Key& presharedKey, uint32_t localIndex, HandshakeState& state,
                    ResponseMessage& message, TransportKeys& keys);

// Initiator, second half: `state` is the peer's InitiationCreated state. Leaves `state` untouched
// on failure.
bool consumeResponse(const StaticIdentity& self, const Key& presharedKey, const ResponseMessage& message,
                     HandshakeState& state, TransportKeys& keys);

}  // namespace quorvel::engine
