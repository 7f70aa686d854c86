#pragma once
// ChaCha20 and ChaCha20-Poly1305 through OpenSSL's EVP interface, used the way the engine used it
// before it had a cipher of its own (one context, key and nonce set per message): the independent
// reference that the cipher's tests, its fuzzer and its benchmark compare it with.

#include <cstdint>
#include <cstdlib>

#include <openssl/evp.h>

namespace quorvel::engine::reference {

class EvpAead {
 public:
  EvpAead() : aead_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)), context_(EVP_CIPHER_CTX_new()) {
    check(aead_ && context_ && EVP_CipherInit_ex(context_, aead_, nullptr, nullptr, nullptr, 1));
  }
  ~EvpAead() {
    EVP_CIPHER_CTX_free(context_);
    EVP_CIPHER_free(aead_);
  }
  EvpAead(const EvpAead&) = delete;
  EvpAead& operator=(const EvpAead&) = delete;

  void seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t length, const uint8_t* aad,
            size_t aadLength, uint8_t* out, uint8_t tag[16]) {
    int written = 0;
    check(EVP_CipherInit_ex(context_, nullptr, nullptr, key, nonce, 1));
    if (aadLength > 0) check(EVP_CipherUpdate(context_, nullptr, &written, aad, static_cast<int>(aadLength)));
    if (length > 0) check(EVP_CipherUpdate(context_, out, &written, in, static_cast<int>(length)));
    check(EVP_CipherFinal_ex(context_, out + length, &written));
    check(EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, 16, tag));
  }

  bool open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t length, const uint8_t tag[16],
            const uint8_t* aad, size_t aadLength, uint8_t* out) {
    int written = 0;
    check(EVP_CipherInit_ex(context_, nullptr, nullptr, key, nonce, 0));
    check(EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag)));
    if (aadLength > 0) check(EVP_CipherUpdate(context_, nullptr, &written, aad, static_cast<int>(aadLength)));
    if (length > 0) check(EVP_CipherUpdate(context_, out, &written, in, static_cast<int>(length)));
    return EVP_CipherFinal_ex(context_, out + length, &written) > 0;
  }

 private:
  static void check(bool ok) {
    if (!ok) std::abort();
  }
  EVP_CIPHER* aead_;
  EVP_CIPHER_CTX* context_;
};

// Raw ChaCha20: the key stream from block `counter` on, XORed into in[0, length).
inline void chacha20Xor(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, const uint8_t* in,
                        uint8_t* out, size_t length) {
  uint8_t iv[16];
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  for (int i = 0; i < 12; ++i) iv[4 + i] = nonce[i];
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  bool ok = context && EVP_EncryptInit_ex(context, EVP_chacha20(), nullptr, key, iv) &&
            (length == 0 || EVP_EncryptUpdate(context, out, &written, in, static_cast<int>(length)));
  EVP_CIPHER_CTX_free(context);
  if (!ok) std::abort();
}

}  // namespace quorvel::engine::reference
