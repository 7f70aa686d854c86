#pragma once
// ChaCha20 on 4, 8 or 16 blocks at once, one block per vector lane, for the AVX2 and AVX-512
// kernels. Each kernel file includes this inside its own target region, so everything here sits
// in an unnamed namespace: every file gets its own copy compiled for its own instruction set, and
// the linker can never hand the AVX-512 copy to an AVX2 caller.
//
// A lane type W gives: V (the vector), kBlocks (lanes), kBytes (bytes per vector), broadcast,
// counters (first + lane index), add, bitXor, rotl<N>, the unpack steps of the transposition,
// arrange (its last step), store and xorInto (a possibly short run of key stream into data).

#include <immintrin.h>

#include "engine/detail/chacha20_poly1305.hpp"

namespace quorvel::engine::cipher {
namespace {

template <class W>
inline void quarterRound(typename W::V& a, typename W::V& b, typename W::V& c, typename W::V& d) {
  a = W::add(a, b); d = W::rotl16(W::bitXor(d, a));
  c = W::add(c, d); b = W::rotl12(W::bitXor(b, c));
  a = W::add(a, b); d = W::rotl8(W::bitXor(d, a));
  c = W::add(c, d); b = W::rotl7(W::bitXor(b, c));
}

template <class W>
inline void doubleRound(typename W::V x[16]) {
  quarterRound<W>(x[0], x[4], x[8], x[12]);
  quarterRound<W>(x[1], x[5], x[9], x[13]);
  quarterRound<W>(x[2], x[6], x[10], x[14]);
  quarterRound<W>(x[3], x[7], x[11], x[15]);
  quarterRound<W>(x[0], x[5], x[10], x[15]);
  quarterRound<W>(x[1], x[6], x[11], x[12]);
  quarterRound<W>(x[2], x[7], x[8], x[13]);
  quarterRound<W>(x[3], x[4], x[9], x[14]);
}

template <class W>
inline void loadState(const ChaChaState& state, uint32_t counter, typename W::V x[16]) {
  for (int i = 0; i < 16; ++i) x[i] = i == 12 ? W::counters(counter) : W::broadcast(state.words[i]);
}

// Adds the input block and transposes, leaving the run in memory order: out[i] is bytes
// [i * kBytes, (i + 1) * kBytes) of its key stream.
template <class W>
inline void finishState(const ChaChaState& state, uint32_t counter, typename W::V x[16], typename W::V out[16]) {
  using V = typename W::V;
  for (int i = 0; i < 16; ++i) x[i] = W::add(x[i], i == 12 ? W::counters(counter) : W::broadcast(state.words[i]));
  // After these two steps u[g][m] holds, in its 128-bit lane k, words 4g..4g+3 of block 4k + m;
  // arrange gathers each block's four pieces.
  V u[4][4];
  for (int g = 0; g < 4; ++g) {
    V t0 = W::unpackLo32(x[4 * g], x[4 * g + 1]);
    V t1 = W::unpackHi32(x[4 * g], x[4 * g + 1]);
    V t2 = W::unpackLo32(x[4 * g + 2], x[4 * g + 3]);
    V t3 = W::unpackHi32(x[4 * g + 2], x[4 * g + 3]);
    u[g][0] = W::unpackLo64(t0, t2);
    u[g][1] = W::unpackHi64(t0, t2);
    u[g][2] = W::unpackLo64(t1, t3);
    u[g][3] = W::unpackHi64(t1, t3);
  }
  W::arrange(u, out);
}

// Where a run's key stream goes: the first 64 bytes of the message's stream to firstBlock when
// it is set, the rest XORed into the data.
struct Run {
  const ChaChaState& state;
  uint32_t counter;
  uint8_t* firstBlock;
  const uint8_t* in;
  uint8_t* out;
  size_t length;
};

// Applies a run's key stream that begins `offset` bytes into the message's stream.
template <class W>
inline void applyStream(const Run& run, size_t offset, typename W::V stream[16]) {
  const size_t skip = run.firstBlock ? 64 : 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < 16; ++i) {
    size_t at = offset + i * W::kBytes;
    if (at < skip) {
      W::store(run.firstBlock + at, stream[i]);
      continue;
    }
    at -= skip;
    if (at >= run.length) break;
    W::xorInto(run.in + at, run.out + at, stream[i], run.length - at);
  }
}

// One run of W::kBlocks blocks; returns how many blocks it used.
template <class W>
inline size_t xorRun(const Run& run) {
  typename W::V x[16], stream[16];
  loadState<W>(run.state, run.counter, x);
  for (int i = 0; i < 10; ++i) doubleRound<W>(x);
  finishState<W>(run.state, run.counter, x, stream);
  applyStream<W>(run, 0, stream);
  return W::kBlocks;
}

// Two runs side by side. The rounds are one long chain of dependent operations per column, so a
// single run leaves most of the vector units idle; a second, independent run fills them.
template <class W1, class W2>
inline size_t xorPair(const Run& run) {
  const uint32_t second = run.counter + static_cast<uint32_t>(W1::kBlocks);
  typename W1::V x1[16], stream1[16];
  typename W2::V x2[16], stream2[16];
  loadState<W1>(run.state, run.counter, x1);
  loadState<W2>(run.state, second, x2);
  for (int i = 0; i < 10; ++i) {
    doubleRound<W1>(x1);
    doubleRound<W2>(x2);
  }
  finishState<W1>(run.state, run.counter, x1, stream1);
  applyStream<W1>(run, 0, stream1);
  finishState<W2>(run.state, second, x2, stream2);
  applyStream<W2>(run, W1::kBlocks * 64, stream2);
  return W1::kBlocks + W2::kBlocks;
}

// A ChaChaXor: `choose` runs the lane types that suit the number of blocks still to do and
// returns how many blocks it used.
template <class Choose>
inline void xorStream(const ChaChaState& state, uint8_t* firstBlock, const uint8_t* in, uint8_t* out, size_t length,
                      Choose choose) {
  uint32_t counter = state.words[12];
  while (true) {
    size_t blocks = (length + 63) / 64 + (firstBlock ? 1 : 0);
    if (blocks == 0) return;
    size_t done = choose(blocks, Run{state, counter, firstBlock, in, out, length});
    counter += static_cast<uint32_t>(done);
    size_t bytes = done * 64 - (firstBlock ? 64 : 0);
    if (bytes >= length) return;
    firstBlock = nullptr;
    in += bytes;
    out += bytes;
    length -= bytes;
  }
}

// The parts of the 128- and 256-bit lane types that AVX2 and AVX-512 share.
struct Xmm4Common {
  using V = __m128i;
  static constexpr size_t kBlocks = 4;
  static constexpr size_t kBytes = 16;
  static V broadcast(uint32_t w) { return _mm_set1_epi32(static_cast<int>(w)); }
  static V counters(uint32_t first) { return _mm_add_epi32(broadcast(first), _mm_setr_epi32(0, 1, 2, 3)); }
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V bitXor(V a, V b) { return _mm_xor_si128(a, b); }
  static V unpackLo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V unpackHi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static V unpackLo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V unpackHi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
  static void arrange(V u[4][4], V out[16]) {
    for (int m = 0; m < 4; ++m)
      for (int g = 0; g < 4; ++g) out[4 * m + g] = u[g][m];
  }
  static void store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
  static V load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
};

struct Ymm8Common {
  using V = __m256i;
  static constexpr size_t kBlocks = 8;
  static constexpr size_t kBytes = 32;
  static V broadcast(uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }
  static V counters(uint32_t first) {
    return _mm256_add_epi32(broadcast(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V bitXor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V unpackLo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V unpackHi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V unpackLo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V unpackHi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
  // Block m takes the low 128-bit lanes, block 4 + m the high ones; each block is two vectors.
  static void arrange(V u[4][4], V out[16]) {
    for (int m = 0; m < 4; ++m) {
      out[2 * m] = _mm256_permute2x128_si256(u[0][m], u[1][m], 0x20);
      out[2 * m + 1] = _mm256_permute2x128_si256(u[2][m], u[3][m], 0x20);
      out[8 + 2 * m] = _mm256_permute2x128_si256(u[0][m], u[1][m], 0x31);
      out[9 + 2 * m] = _mm256_permute2x128_si256(u[2][m], u[3][m], 0x31);
    }
  }
  static void store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static V load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
};

}  // namespace
}  // namespace quorvel::engine::cipher
