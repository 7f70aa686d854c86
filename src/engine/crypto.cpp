#include "engine/detail/crypto.hpp"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace quorvel::engine {
namespace {

// Algorithms are fetched once: fetching per call costs a lock and a table search in OpenSSL.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);

  Algorithms() {
    // Without these the engine cannot work at all; this is a broken installation, not input.
    if (!blake2s || !blake2sMac || !hmac || !chacha) std::abort();
  }
};

const Algorithms& algorithms() {
  static const Algorithms instance;
  return instance;
}

void check(int ok) {
  if (ok <= 0) std::abort();  // only fails on allocation failure or misuse
}

void nonceFromCounter(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

bool chachaPoly(bool encrypt, const uint8_t key[32], const uint8_t nonce[12], Bytes input, Bytes aad,
                uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  check(ctx != nullptr);
  bool ok = true;
  int length = 0;
  size_t dataLength = encrypt ? input.size() : input.size() - kTagSize;
  check(EVP_CipherInit_ex(ctx, algorithms().chacha, nullptr, key, nonce, encrypt ? 1 : 0));
  if (!encrypt)
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                              const_cast<uint8_t*>(input.data() + dataLength)));
  if (!aad.empty()) check(EVP_CipherUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())));
  if (dataLength > 0) check(EVP_CipherUpdate(ctx, out, &length, input.data(), static_cast<int>(dataLength)));
  if (EVP_CipherFinal_ex(ctx, out + dataLength, &length) <= 0) ok = false;
  if (encrypt && ok) check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + dataLength));
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

EVP_PKEY* rawKey(bool isPrivate, const Key& key) {
  EVP_PKEY* pkey = isPrivate ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size())
                             : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
  check(pkey != nullptr);
  return pkey;
}

uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

}  // namespace

void secureZero(void* data, size_t size) { OPENSSL_cleanse(data, size); }

bool equalBytes(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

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

void randomBytes(MutableBytes out) { check(RAND_bytes(out.data(), static_cast<int>(out.size()))); }

void chachaPolySeal(const Key& key, const uint8_t nonce[12], Bytes plaintext, Bytes aad, uint8_t* out) {
  chachaPoly(true, key.data(), nonce, plaintext, aad, out);
}

bool chachaPolyOpen(const Key& key, const uint8_t nonce[12], Bytes ciphertext, Bytes aad, uint8_t* out) {
  return ciphertext.size() >= kTagSize && chachaPoly(false, key.data(), nonce, ciphertext, aad, out);
}

void aeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes aad, uint8_t* out) {
  uint8_t nonce[12];
  nonceFromCounter(counter, nonce);
  chachaPoly(true, key.data(), nonce, plaintext, aad, out);
}

bool aeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes aad, uint8_t* out) {
  if (ciphertext.size() < kTagSize) return false;
  uint8_t nonce[12];
  nonceFromCounter(counter, nonce);
  return chachaPoly(false, key.data(), nonce, ciphertext, aad, out);
}

Key hchacha20(const Key& key, const uint8_t nonce[16]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce + 4 * i);
  for (int round = 0; round < 10; ++round) {
    quarterRound(x[0], x[4], x[8], x[12]);
    quarterRound(x[1], x[5], x[9], x[13]);
    quarterRound(x[2], x[6], x[10], x[14]);
    quarterRound(x[3], x[7], x[11], x[15]);
    quarterRound(x[0], x[5], x[10], x[15]);
    quarterRound(x[1], x[6], x[11], x[12]);
    quarterRound(x[2], x[7], x[8], x[13]);
    quarterRound(x[3], x[4], x[9], x[14]);
  }
  Key out;
  for (int i = 0; i < 4; ++i) store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32(out.data() + 16 + 4 * i, x[12 + i]);
  secureZero(x, sizeof(x));
  return out;
}

namespace {
void xchachaNonce(const uint8_t nonce[24], uint8_t out[12]) {
  std::memset(out, 0, 4);
  std::memcpy(out + 4, nonce + 16, 8);
}
}  // namespace

void xaeadSeal(const Key& key, const uint8_t nonce[24], Bytes plaintext, Bytes aad, uint8_t* out) {
  Key subkey = hchacha20(key, nonce);
  uint8_t shortNonce[12];
  xchachaNonce(nonce, shortNonce);
  chachaPoly(true, subkey.data(), shortNonce, plaintext, aad, out);
  secureZero(subkey);
}

bool xaeadOpen(const Key& key, const uint8_t nonce[24], Bytes ciphertext, Bytes aad, uint8_t* out) {
  if (ciphertext.size() < kTagSize) return false;
  Key subkey = hchacha20(key, nonce);
  uint8_t shortNonce[12];
  xchachaNonce(nonce, shortNonce);
  bool ok = chachaPoly(false, subkey.data(), shortNonce, ciphertext, aad, out);
  secureZero(subkey);
  return ok;
}

AeadContext::AeadContext() : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
  check(encrypt_ != nullptr && decrypt_ != nullptr);
  check(EVP_CipherInit_ex(encrypt_, algorithms().chacha, nullptr, nullptr, nullptr, 1));
  check(EVP_CipherInit_ex(decrypt_, algorithms().chacha, nullptr, nullptr, nullptr, 0));
}

AeadContext::~AeadContext() {
  EVP_CIPHER_CTX_free(encrypt_);
  EVP_CIPHER_CTX_free(decrypt_);
}

void AeadContext::seal(const Key& key, uint64_t counter, uint8_t* data, size_t length) {
  uint8_t nonce[12];
  nonceFromCounter(counter, nonce);
  int out = 0;
  check(EVP_CipherInit_ex(encrypt_, nullptr, nullptr, key.data(), nonce, 1));
  if (length > 0) check(EVP_CipherUpdate(encrypt_, data, &out, data, static_cast<int>(length)));
  check(EVP_CipherFinal_ex(encrypt_, data + length, &out));
  check(EVP_CIPHER_CTX_ctrl(encrypt_, EVP_CTRL_AEAD_GET_TAG, kTagSize, data + length));
}

bool AeadContext::open(const Key& key, uint64_t counter, uint8_t* data, size_t length) {
  if (length < kTagSize) return false;
  uint8_t nonce[12];
  nonceFromCounter(counter, nonce);
  size_t plain = length - kTagSize;
  int out = 0;
  check(EVP_CipherInit_ex(decrypt_, nullptr, nullptr, key.data(), nonce, 0));
  check(EVP_CIPHER_CTX_ctrl(decrypt_, EVP_CTRL_AEAD_SET_TAG, kTagSize, data + plain));
  if (plain > 0) check(EVP_CipherUpdate(decrypt_, data, &out, data, static_cast<int>(plain)));
  return EVP_CipherFinal_ex(decrypt_, data + plain, &out) > 0;
}

}  // namespace quorvel::engine
