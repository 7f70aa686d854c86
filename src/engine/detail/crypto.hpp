#pragma once
// The primitives of the WireGuard protocol: BLAKE2s hashing, keyed BLAKE2s, HMAC-BLAKE2s and its
// KDF and X25519 on top of OpenSSL 3; ChaCha20-Poly1305 and XChaCha20-Poly1305 our own
// (chacha20_poly1305.hpp), because OpenSSL's per-message context set-up costs more than the
// cipher itself on a packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace quorvel::engine {
namespace cipher {
struct Kernels;
}

using Key = std::array<uint8_t, 32>;
using Hash = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;

constexpr size_t kTagSize = 16;

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

// Overwrites memory in a way the optimiser keeps.
void secureZero(void* data, size_t size);
template <class T>
void secureZero(T& value) {
  secureZero(&value, sizeof(value));
}

// Constant-time comparison.
bool equalBytes(Bytes a, Bytes b);

// HASH(a || b || ...): BLAKE2s-256 over the concatenation of the parts.
Hash blake2s(std::initializer_list<Bytes> parts);
// MAC(key, input): keyed BLAKE2s with a 16-byte output.
Mac blake2sMac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC(key, input) over BLAKE2s-256.
Hash hmacBlake2s(Bytes key, Bytes input);
// KDF_n(key, input) for n = 1..3: the HKDF construction of the protocol.
void kdf(Bytes chainingKey, Bytes input, std::span<Hash> outputs);

// X25519. Keys are raw 32-byte strings; the private key is clamped by the operation itself.
Key x25519PublicKey(const Key& privateKey);
Key x25519GeneratePrivate();
// Fails (returns false) for a result of all zeros, as a small-order public key gives.
bool x25519(const Key& privateKey, const Key& publicKey, Key& shared);

void randomBytes(MutableBytes out);

// ChaCha20-Poly1305 (RFC 8439) with a full 12-byte nonce.
void chachaPolySeal(const Key& key, const uint8_t nonce[12], Bytes plaintext, Bytes aad, uint8_t* out);
bool chachaPolyOpen(const Key& key, const uint8_t nonce[12], Bytes ciphertext, Bytes aad, uint8_t* out);

// ChaCha20-Poly1305 with the protocol's nonce: 4 zero bytes and the 64-bit little-endian counter.
// One-shot forms for handshakes; `out` has room for plaintext + 16 (seal) or ciphertext - 16 (open).
void aeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes aad, uint8_t* out);
bool aeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes aad, uint8_t* out);

// HChaCha20 (draft-irtf-cfrg-xchacha section 2.2): a subkey from a key and 16 nonce bytes.
Key hchacha20(const Key& key, const uint8_t nonce[16]);
void xaeadSeal(const Key& key, const uint8_t nonce[24], Bytes plaintext, Bytes aad, uint8_t* out);
bool xaeadOpen(const Key& key, const uint8_t nonce[24], Bytes ciphertext, Bytes aad, uint8_t* out);

// ChaCha20-Poly1305 for the data path, with the kernels of the fastest instruction set picked
// once; the key is given per packet (ChaCha20 has no key schedule). Works in place.
class AeadContext {
 public:
  AeadContext();
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;

  // Encrypts data[0, length) in place and appends the 16-byte tag at data + length.
  void seal(const Key& key, uint64_t counter, uint8_t* data, size_t length);
  // Decrypts data[0, length) (tag included) in place; the plaintext is length - 16 bytes. A packet
  // that fails authentication is left as it came.
  bool open(const Key& key, uint64_t counter, uint8_t* data, size_t length);

 private:
  const cipher::Kernels& kernels_;
};

}  // namespace quorvel::engine
