#pragma once
// ChaCha20-Poly1305 (RFC 8439) without per-message set-up: the key stream and the one-time
// authenticator are computed directly, by kernels for each instruction set. The fastest set the
// processor has is chosen once; the others stay callable so that each can be checked against the
// rest on the same inputs.
//
// Everything here is constant time: ChaCha20 is additions, rotations and XORs, Poly1305 uses
// multiplications of fixed width, and no branch or memory index depends on a key or on data
// (lengths are public).

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/detail/crypto.hpp"

namespace quorvel::engine::cipher {

// avx512 means F, VL, BW and IFMA (the 52-bit multiply-adds of Poly1305): Ice Lake, Zen 4 and
// later. Earlier AVX-512 processors take the AVX2 kernels.
enum class Isa : uint8_t { portable, avx2, avx512 };
constexpr Isa kAllIsas[] = {Isa::portable, Isa::avx2, Isa::avx512};
const char* isaName(Isa isa);
bool cpuSupports(Isa isa);
// The fastest instruction set this processor runs, found once.
Isa fastestIsa();

// The ChaCha20 input block: 4 constants, 8 key words, the block counter (word 12), 3 nonce words.
struct ChaChaState {
  uint32_t words[16];
};
ChaChaState chachaState(const Key& key, const uint8_t nonce[12], uint32_t counter);

// XORs the key stream from block state.words[12] on into in[0, length) and writes it to out (in
// may equal out). With firstBlock set, the first key-stream block goes there (64 bytes) and the
// data takes the blocks after it: that is how the AEAD gets its Poly1305 key in the same pass.
using ChaChaXor = void (*)(const ChaChaState& state, uint8_t* firstBlock, const uint8_t* in, uint8_t* out,
                           size_t length);

// Poly1305 state in radix 2^64: the accumulator h (130 bits and a little headroom), the clamped
// multiplier r and the final addend s.
struct Poly1305 {
  uint64_t h[3];
  uint64_t r[2];
  uint64_t s[2];
};
void poly1305Init(Poly1305& state, const uint8_t key[32]);
void poly1305Final(Poly1305& state, uint8_t tag[16]);
// Absorbs whole 16-byte blocks, each with its 2^128 bit set: the AEAD pads everything it
// authenticates to 16 bytes, so there is never a short final block.
using Poly1305Blocks = void (*)(Poly1305& state, const uint8_t* data, size_t blocks);

struct Kernels {
  ChaChaXor chachaXor;
  Poly1305Blocks poly1305Blocks;
};
// The kernels of one instruction set; the caller checks cpuSupports first.
const Kernels& kernels(Isa isa);

void chachaXorPortable(const ChaChaState&, uint8_t*, const uint8_t*, uint8_t*, size_t);
void chachaXorAvx2(const ChaChaState&, uint8_t*, const uint8_t*, uint8_t*, size_t);
void chachaXorAvx512(const ChaChaState&, uint8_t*, const uint8_t*, uint8_t*, size_t);
void poly1305BlocksPortable(Poly1305&, const uint8_t*, size_t);
void poly1305BlocksAvx2(Poly1305&, const uint8_t*, size_t);
void poly1305BlocksAvx512(Poly1305&, const uint8_t*, size_t);
// r^1 .. r^count in radix 2^64, each below 2^130 plus a little: the multipliers of the vector
// forms, which work on several blocks at once.
void poly1305Powers(const Poly1305& state, uint64_t powers[][3], size_t count);

// The twenty rounds of ChaCha20 on x, without the final addition (HChaCha20 needs them bare).
void chachaRounds(uint32_t x[16]);

// Seal: out[0, length) receives the ciphertext of in[0, length) (in may equal out), tag the tag.
void seal(const Kernels& kernels, const Key& key, const uint8_t nonce[12], const uint8_t* in, size_t length,
          Bytes aad, uint8_t* out, uint8_t tag[16]);
// Open: checks the tag over aad and in[0, length) first and only then decrypts into out (in may
// equal out). A message that fails leaves out untouched.
bool open(const Kernels& kernels, const Key& key, const uint8_t nonce[12], const uint8_t* in, size_t length,
          const uint8_t tag[16], Bytes aad, uint8_t* out);

}  // namespace quorvel::engine::cipher
