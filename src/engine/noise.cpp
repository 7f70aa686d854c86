/*
 * Runs both sides of a two-message key agreement. The initiator calls createInitiation and later
 * consumeResponse; the responder calls consumeInitiation and then createResponse. Each side keeps
 * a chaining key, which feeds the KDF, and a running hash, which goes into each AEAD call as
 * associated data. Both must absorb the same values in the same order on the two sides, or the
 * next open fails. HandshakeState carries them from one message to the next, and its stage blocks
 * a step taken out of turn.
 */
#include "engine/detail/noise.hpp"

#include <cstring>
#include <ctime>

namespace quorvel::engine {
namespace {

// Both strings are hashed byte for byte into the starting values, so peers with different strings
// could not open each other's messages.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes view(std::string_view text) { return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

struct InitialChain {
  Hash chainingKey;
  Hash hash;  // without the responder's static key mixed in
};

// Computed on the first call and then shared; the initialization of a function-local static is
// thread-safe.
const InitialChain& initialChain() {
  static const InitialChain chain = [] {
    InitialChain c;
    c.chainingKey = blake2s({view(kConstruction)});
    c.hash = blake2s({c.chainingKey, view(kIdentifier)});
    return c;
  }();
  return chain;
}

void mixHash(Hash& hash, Bytes data) { hash = blake2s({hash, data}); }

void mixKey(Hash& chainingKey, Bytes input) {
  std::array<Hash, 1> out;
  kdf(chainingKey, input, out);
  chainingKey = out[0];
}

// (chainingKey, key) = KDF2(chainingKey, input)
Key mixKeyAndGetKey(Hash& chainingKey, Bytes input) {
  std::array<Hash, 2> out;
  kdf(chainingKey, input, out);
  chainingKey = out[0];
  Key key = out[1];
  secureZero(out);
  return key;
}

// (chainingKey, key) = KDF2(chainingKey, DH(priv, pub)); false on a zero DH result.
bool mixDh(Hash& chainingKey, const Key& privateKey, const Key& publicKey, Key* key) {
  Key shared;
  if (!x25519(privateKey, publicKey, shared)) return false;
  // Callers pass null when no AEAD follows this step, so that just the chaining key moves on.
  if (key) {
    *key = mixKeyAndGetKey(chainingKey, shared);
  } else {
    mixKey(chainingKey, shared);
  }
  secureZero(shared);
  return true;
}

// Both sides compute the same two outputs and the role swaps them, so the first key of one side is
// the second key of the other.
TransportKeys deriveKeys(const Hash& chainingKey, bool initiator) {
  std::array<Hash, 2> out;
  kdf(chainingKey, {}, out);
  TransportKeys keys{initiator ? out[0] : out[1], initiator ? out[1] : out[0]};
  secureZero(out);
  return keys;
}

// (chainingKey, tau, key) = KDF3(chainingKey, psk); hash = HASH(hash || tau)
Key mixPresharedKey(Hash& chainingKey, Hash& hash, const Key& presharedKey) {
  std::array<Hash, 3> out;
  kdf(chainingKey, presharedKey, out);
  chainingKey = out[0];
  mixHash(hash, out[1]);
  Key key = out[2];
  secureZero(out);
  return key;
}

}  // namespace

void HandshakeState::zero() { secureZero(*this); }

// Both numbers are written big-endian, so comparing two timestamps byte by byte also orders them
// by time.
Timestamp tai64nNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t seconds = 0x400000000000000aull + static_cast<uint64_t>(now.tv_sec);
  uint32_t nanoseconds = static_cast<uint32_t>(now.tv_nsec);
  Timestamp out;
  // The top byte goes first: i = 0 shifts by 56, i = 7 by 0. Unix time 0 gives 40 00 00 00 00 00
  // 00 0a.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanoseconds >> (24 - 8 * i));
  return out;
}

// The work happens in `next` and reaches `state` at the very end, so a failed DH leaves `state` as
// it was, while `message` may already be partly filled.
bool createInitiation(const StaticIdentity& self, const Key& remoteStatic, const Key& staticStatic,
                      uint32_t localIndex, HandshakeState& state, InitiationMessage& message) {
  HandshakeState next;
  next.chainingKey = initialChain().chainingKey;
  next.hash = initialChain().hash;
  mixHash(next.hash, remoteStatic);

  next.localEphemeral = x25519GeneratePrivate();
  Key ephemeralPublic = x25519PublicKey(next.localEphemeral);
  std::memset(&message, 0, sizeof(message));
  writeLe32(message.type, static_cast<uint32_t>(MessageType::Initiation));
  writeLe32(message.sender, localIndex);
  std::memcpy(message.ephemeral, ephemeralPublic.data(), 32);
  mixKey(next.chainingKey, ephemeralPublic);
  mixHash(next.hash, ephemeralPublic);

  Key key;
  if (!mixDh(next.chainingKey, next.localEphemeral, remoteStatic, &key)) return false;
  // The nonce can be 0 because each key derived here seals a single message. The ciphertext enters
  // the hash after sealing, since the receiver needs the earlier hash to open it.
  aeadSeal(key, 0, self.publicKey, next.hash, message.encryptedStatic);
  mixHash(next.hash, message.encryptedStatic);

  // Must equal the DH of the two static keys, which the responder computes itself at this step in
  // consumeInitiation.
  key = mixKeyAndGetKey(next.chainingKey, staticStatic);
  Timestamp timestamp = tai64nNow();
  aeadSeal(key, 0, timestamp, next.hash, message.encryptedTimestamp);
  mixHash(next.hash, message.encryptedTimestamp);
  secureZero(key);

  next.localIndex = localIndex;
  next.stage = HandshakeState::Stage::InitiationCreated;
  state = next;
  next.zero();
  return true;
}

// The sender is unknown until its static key has been decrypted, so this takes no peer. The key
// and the timestamp are returned for the caller to judge; neither is compared with known peers or
// earlier timestamps here.
std::optional<ConsumedInitiation> consumeInitiation(const StaticIdentity& self, const InitiationMessage& message) {
  if (!self.present) return std::nullopt;
  ConsumedInitiation result;
  HandshakeState& s = result.state;
  s.chainingKey = initialChain().chainingKey;
  s.hash = initialChain().hash;
  mixHash(s.hash, self.publicKey);

  std::memcpy(s.remoteEphemeral.data(), message.ephemeral, 32);
  mixKey(s.chainingKey, s.remoteEphemeral);
  mixHash(s.hash, s.remoteEphemeral);

  Key key;
  if (!mixDh(s.chainingKey, self.privateKey, s.remoteEphemeral, &key)) return std::nullopt;
  bool ok = aeadOpen(key, 0, message.encryptedStatic, s.hash, result.remoteStatic.data());
  secureZero(key);
  if (!ok) return std::nullopt;
  mixHash(s.hash, message.encryptedStatic);

  // This DH needs the sender's static key, which the first open has just revealed. Opening the
  // timestamp then proves that the sender holds the matching private key.
  if (!mixDh(s.chainingKey, self.privateKey, result.remoteStatic, &key)) return std::nullopt;
  ok = aeadOpen(key, 0, message.encryptedTimestamp, s.hash, result.timestamp.data());
  secureZero(key);
  if (!ok) return std::nullopt;
  mixHash(s.hash, message.encryptedTimestamp);

  // createResponse sends this index back in the receiver field.
  s.remoteIndex = readLe32(message.sender);
  s.stage = HandshakeState::Stage::InitiationConsumed;
  return result;
}

// Needs a state filled by consumeInitiation. Success moves the stage on, so a second call with the
// same state returns false; a failed DH leaves `state` unchanged.
bool createResponse(const Key& remoteStatic, const Key& presharedKey, uint32_t localIndex, HandshakeState& state,
                    ResponseMessage& message, TransportKeys& keys) {
  if (state.stage != HandshakeState::Stage::InitiationConsumed) return false;
  HandshakeState next = state;
  std::memset(&message, 0, sizeof(message));
  writeLe32(message.type, static_cast<uint32_t>(MessageType::Response));
  writeLe32(message.sender, localIndex);
  writeLe32(message.receiver, next.remoteIndex);

  next.localEphemeral = x25519GeneratePrivate();
  Key ephemeralPublic = x25519PublicKey(next.localEphemeral);
  std::memcpy(message.ephemeral, ephemeralPublic.data(), 32);
  mixKey(next.chainingKey, ephemeralPublic);
  mixHash(next.hash, ephemeralPublic);
  // The order, first the peer's ephemeral key and then its static key, must match consumeResponse,
  // because each result changes the chaining key used for the next.
  if (!mixDh(next.chainingKey, next.localEphemeral, next.remoteEphemeral, nullptr) ||
      !mixDh(next.chainingKey, next.localEphemeral, remoteStatic, nullptr)) {
    next.zero();
    return false;
  }
  Key key = mixPresharedKey(next.chainingKey, next.hash, presharedKey);
  // The plaintext is empty, so the output is just the tag. It shows the initiator that both sides
  // reached the same keys, the preshared key included.
  aeadSeal(key, 0, {}, next.hash, message.encryptedNothing);
  mixHash(next.hash, message.encryptedNothing);
  secureZero(key);

  keys = deriveKeys(next.chainingKey, false);
  next.localIndex = localIndex;
  next.stage = HandshakeState::Stage::ResponseCreated;
  state = next;
  next.zero();
  return true;
}

// Works on a copy and does not write `state`, so a forged response leaves the handshake ready for
// the real one. `keys` is written on success alone, and moving `state` on is up to the caller.
bool consumeResponse(const StaticIdentity& self, const Key& presharedKey, const ResponseMessage& message,
                     HandshakeState& state, TransportKeys& keys) {
  if (state.stage != HandshakeState::Stage::InitiationCreated || !self.present) return false;
  HandshakeState next = state;
  std::memcpy(next.remoteEphemeral.data(), message.ephemeral, 32);
  mixKey(next.chainingKey, next.remoteEphemeral);
  mixHash(next.hash, next.remoteEphemeral);
  bool ok = mixDh(next.chainingKey, next.localEphemeral, next.remoteEphemeral, nullptr) &&
            mixDh(next.chainingKey, self.privateKey, next.remoteEphemeral, nullptr);
  if (ok) {
    Key key = mixPresharedKey(next.chainingKey, next.hash, presharedKey);
    // The plaintext has no bytes, but C++ has no zero-length arrays, and aeadOpen takes an output
    // pointer.
    uint8_t nothing[1];
    ok = aeadOpen(key, 0, message.encryptedNothing, next.hash, nothing);
    secureZero(key);
  }
  if (ok) {
    mixHash(next.hash, message.encryptedNothing);
    keys = deriveKeys(next.chainingKey, true);
  }
  next.zero();
  return ok;
}

}  // namespace quorvel::engine
