/*
 * Supplies the hashes, key derivation, X25519 and authenticated encryption of the engine. Hashing,
 * X25519 and random bytes come from OpenSSL, while ChaCha20-Poly1305 runs on cipher kernels chosen
 * once per process. The counter and 24-byte nonce forms are first brought to a 12-byte nonce and
 * then share sealWith and openWith; AeadContext calls the kernels itself and works in place. A
 * failing library call mostly aborts the process, whereas a bad tag or a useless public key comes
 * back as false.
 */
#include "engine/detail/crypto.hpp"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "engine/detail/chacha20_poly1305.hpp"

namespace quorvel::engine {
namespace {

// Algorithms are fetched once: fetching per call costs a lock and a table search in OpenSSL.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);

  Algorithms() {
    // Without these the engine cannot work at all; this is a broken installation, not input.
    if (!blake2s || !blake2sMac || !hmac) std::abort();
  }
};

const Algorithms& algorithms() {
  // Built on first use, and the language makes that initialisation thread-safe. The fetched
  // objects are kept until the process ends.
  static const Algorithms instance;
  return instance;
}

// OpenSSL reports failure as 0 or as a negative number, so both are caught here.
void check(int ok) {
  if (ok <= 0) std::abort();  // only fails on allocation failure or misuse
}

// Four zero bytes, then the counter in little-endian order: counter 258 (0x0102) gives 00 00 00 00
// 02 01 and six more zeros.
void nonceFromCounter(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

const cipher::Kernels& fastestKernels() {
  static const cipher::Kernels& kernels = cipher::kernels(cipher::fastestIsa());
  return kernels;
}

// The tag goes directly behind the ciphertext, so out needs room for the plaintext size plus
// kTagSize.
void sealWith(const Key& key, const uint8_t nonce[12], Bytes plaintext, Bytes aad, uint8_t* out) {
  cipher::seal(fastestKernels(), key, nonce, plaintext.data(), plaintext.size(), aad, out, out + plaintext.size());
}

bool openWith(const Key& key, const uint8_t nonce[12], Bytes ciphertext, Bytes aad, uint8_t* out) {
  // Without this check the subtraction below would wrap around for input shorter than a tag.
  if (ciphertext.size() < kTagSize) return false;
  size_t length = ciphertext.size() - kTagSize;
  return cipher::open(fastestKernels(), key, nonce, ciphertext.data(), length, ciphertext.data() + length, aad, out);
}

// The caller owns the result and must free it with EVP_PKEY_free.
EVP_PKEY* rawKey(bool isPrivate, const Key& key) {
  EVP_PKEY* pkey = isPrivate ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size())
                             : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
  check(pkey != nullptr);
  return pkey;
}

}  // namespace

// explicit_bzero runs at memset speed (OPENSSL_cleanse goes byte by byte), which counts for the
// kilobyte of key stream that open wipes per packet.
void secureZero(void* data, size_t size) { explicit_bzero(data, size); }

// The contents are compared in constant time; only a difference in length returns early.
bool equalBytes(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The parts are hashed as one stream without separators, so {"ab", "c"} and {"a", "bc"} give the
// same hash.
Hash blake2s(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  check(ctx != nullptr);
  check(EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr));
  for (Bytes part : parts) check(EVP_DigestUpdate(ctx, part.data(), part.size()));
  Hash out;
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx, out.data(), &length));
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac blake2sMac(Bytes key, std::initializer_list<Bytes> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().blake2sMac);
  check(ctx != nullptr);
  // The output length is an input of BLAKE2s itself: a 16-byte MAC is not the first half of a
  // 32-byte one, so the size must be set before the key.
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(ctx, key.data(), key.size(), params));
  for (Bytes part : parts) check(EVP_MAC_update(ctx, part.data(), part.size()));
  Mac out;
  size_t length = 0;
  check(EVP_MAC_final(ctx, out.data(), &length, out.size()));
  EVP_MAC_CTX_free(ctx);
  return out;
}

// HMAC built on BLAKE2s, not the keyed mode of blake2sMac; the two give different results for the
// same key and input.
Hash hmacBlake2s(Bytes key, Bytes input) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().hmac);
  check(ctx != nullptr);
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(ctx, key.data(), key.size(), params));
  check(EVP_MAC_update(ctx, input.data(), input.size()));
  Hash out;
  size_t length = 0;
  check(EVP_MAC_final(ctx, out.data(), &length, out.size()));
  EVP_MAC_CTX_free(ctx);
  return out;
}

// HKDF with an empty info field. For two outputs the first is HMAC(prk, 01) and the second is
// HMAC(prk, first output followed by 02). The counter is one byte, so at most 255 outputs are
// possible. Both inputs are used up before the first output is written, so an output may overwrite
// the chaining key.
void kdf(Bytes chainingKey, Bytes input, std::span<Hash> outputs) {
  Hash prk = hmacBlake2s(chainingKey, input);
  uint8_t block[33];
  size_t blockLength = 0;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i > 0) std::memcpy(block, outputs[i - 1].data(), 32);
    blockLength = (i > 0 ? 32 : 0);
    block[blockLength++] = static_cast<uint8_t>(i + 1);
    outputs[i] = hmacBlake2s(prk, Bytes(block, blockLength));
  }
  secureZero(prk);
  secureZero(block, sizeof(block));
}

Key x25519GeneratePrivate() {
  Key key;
  randomBytes(key);
  // The X25519 clamping: the low three bits are cleared, bit 255 is cleared and bit 254 is set.
  key[0] &= 248;
  key[31] = (key[31] & 127) | 64;
  return key;
}

Key x25519PublicKey(const Key& privateKey) {
  EVP_PKEY* pkey = rawKey(true, privateKey);
  Key out;
  size_t length = out.size();
  check(EVP_PKEY_get_raw_public_key(pkey, out.data(), &length));
  EVP_PKEY_free(pkey);
  return out;
}

// Returns false, with shared wiped, when the derivation fails or gives all zeros, as it does for a
// public key of low order.
bool x25519(const Key& privateKey, const Key& publicKey, Key& shared) {
  EVP_PKEY* self = rawKey(true, privateKey);
  EVP_PKEY* peer = rawKey(false, publicKey);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(self, nullptr);
  check(ctx != nullptr);
  size_t length = shared.size();
  // OpenSSL refuses an all-zero result itself; the explicit check below keeps that promise
  // independent of the library version.
  bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
            EVP_PKEY_derive(ctx, shared.data(), &length) > 0 && length == shared.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(self);
  static const Key zero{};
  if (!ok || equalBytes(shared, zero)) {
    secureZero(shared);
    return false;
  }
  return true;
}

// Aborts when the generator fails, so no caller goes on with predictable bytes. The size has to
// fit an int.
void randomBytes(MutableBytes out) { check(RAND_bytes(out.data(), static_cast<int>(out.size()))); }

void chachaPolySeal(const Key& key, const uint8_t nonce[12], Bytes plaintext, Bytes aad, uint8_t* out) {
  sealWith(key, nonce, plaintext, aad, out);
}

bool chachaPolyOpen(const Key& key, const uint8_t nonce[12], Bytes ciphertext, Bytes aad, uint8_t* out) {
  return openWith(key, nonce, ciphertext, aad, out);
}

// A counter must not be used twice with one key, since it is the whole nonce.
void aeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes aad, uint8_t* out) {
  uint8_t nonce[12];
  nonceFromCounter(counter, nonce);
  sealWith(key, nonce, plaintext, aad, out);
}

bool aeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes aad, uint8_t* out) {
  uint8_t nonce[12];
  nonceFromCounter(counter, nonce);
  return openWith(key, nonce, ciphertext, aad, out);
}

Key hchacha20(const Key& key, const uint8_t nonce[16]) {
  // HChaCha20 is the ChaCha20 block with the nonce in words 12..15 and no final addition; its
  // output is words 0..3 and 12..15.
  cipher::ChaChaState state = cipher::chachaState(key, nonce + 4, 0);
  uint32_t* x = state.words;
  // chachaState put nonce bytes 4 to 15 in words 13 to 15 and the block counter in word 12; the
  // first four nonce bytes replace that counter.
  std::memcpy(&x[12], nonce, 4);
  cipher::chachaRounds(x);
  Key out;
  std::memcpy(out.data(), &x[0], 16);
  std::memcpy(out.data() + 16, &x[12], 16);
  secureZero(state);
  return out;
}

namespace {
// The first 16 bytes of the long nonce went into the subkey; the last 8 follow four zero bytes
// here.
void xchachaNonce(const uint8_t nonce[24], uint8_t out[12]) {
  std::memset(out, 0, 4);
  std::memcpy(out + 4, nonce + 16, 8);
}
}  // namespace

void xaeadSeal(const Key& key, const uint8_t nonce[24], Bytes plaintext, Bytes aad, uint8_t* out) {
  Key subkey = hchacha20(key, nonce);
  uint8_t shortNonce[12];
  xchachaNonce(nonce, shortNonce);
  sealWith(subkey, shortNonce, plaintext, aad, out);
  secureZero(subkey);
}

bool xaeadOpen(const Key& key, const uint8_t nonce[24], Bytes ciphertext, Bytes aad, uint8_t* out) {
  Key subkey = hchacha20(key, nonce);
  uint8_t shortNonce[12];
  xchachaNonce(nonce, shortNonce);
  bool ok = openWith(subkey, shortNonce, ciphertext, aad, out);
  secureZero(subkey);
  return ok;
}

AeadContext::AeadContext() : kernels_(fastestKernels()) {}

// Encrypts in place and appends the tag, so the buffer must have kTagSize bytes free after length.
void AeadContext::seal(const Key& key, uint64_t counter, uint8_t* data, size_t length) {
  uint8_t nonce[12];
  nonceFromCounter(counter, nonce);
  cipher::seal(kernels_, key, nonce, data, length, {}, data, data + length);
}

// Here length includes the tag; the plaintext is kTagSize bytes shorter.
bool AeadContext::open(const Key& key, uint64_t counter, uint8_t* data, size_t length) {
  if (length < kTagSize) return false;
  uint8_t nonce[12];
  nonceFromCounter(counter, nonce);
  size_t plain = length - kTagSize;
  return cipher::open(kernels_, key, nonce, data, plain, data + plain, {}, data);
}

}  // namespace quorvel::engine
