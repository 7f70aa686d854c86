// ChaCha20, one block at a time: the fallback for processors without AVX2, and the rounds that
// HChaCha20 shares.

#include <algorithm>
#include <cstring>

#include "engine/detail/chacha20_poly1305.hpp"
#include "engine/detail/messages.hpp"

namespace quorvel::engine::cipher {
namespace {

// n must be 1 to 31, since a shift by 32 is undefined.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

[[gnu::always_inline]] inline void quarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

// Takes the counter apart from the state, which stays const: word 12 of the state is ignored both
// before the rounds and in the final addition.
void keyStreamBlock(const ChaChaState& state, uint32_t counter, uint8_t out[64]) {
  uint32_t x[16];
  std::memcpy(x, state.words, sizeof(x));
  x[12] = counter;
  chachaRounds(x);
  for (int i = 0; i < 16; ++i) writeLe32(out + 4 * i, x[i] + (i == 12 ? counter : state.words[i]));
  // The words left after the rounds would give back the key if they stayed on the stack.
  secureZero(x, sizeof(x));
}

}  // namespace

// Word layout: 0 to 3 constants, 4 to 11 key, 12 block counter, 13 to 15 nonce.
ChaChaState chachaState(const Key& key, const uint8_t nonce[12], uint32_t counter) {
  ChaChaState state{{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574}};
  for (int i = 0; i < 8; ++i) state.words[4 + i] = readLe32(key.data() + 4 * i);
  state.words[12] = counter;
  for (int i = 0; i < 3; ++i) state.words[13 + i] = readLe32(nonce + 4 * i);
  return state;
}

// Ten passes of four column and four diagonal quarter rounds make the twenty rounds. The input is
// not added back here, because HChaCha20 uses the bare result; keyStreamBlock adds it itself.
void chachaRounds(uint32_t x[16]) {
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
}

void chachaXorPortable(const ChaChaState& state, uint8_t* firstBlock, const uint8_t* in, uint8_t* out,
                       size_t length) {
  uint32_t counter = state.words[12];
  // With firstBlock set, the starting block goes there whole and the data begins one counter
  // later, as seal needs for its Poly1305 key.
  if (firstBlock) keyStreamBlock(state, counter++, firstBlock);
  uint8_t block[64];
  for (size_t done = 0; done < length; done += 64) {
    keyStreamBlock(state, counter++, block);
    // The last block may be used in part: 100 bytes take 64, then 36.
    size_t n = std::min<size_t>(64, length - done);
    for (size_t i = 0; i < n; ++i) out[done + i] = in[done + i] ^ block[i];
  }
  secureZero(block, sizeof(block));
}

}  // namespace quorvel::engine::cipher
