// Poly1305 in radix 2^64 with 128-bit products: the one-block-at-a-time form, for every
// processor, and the set-up and final reduction that all forms share.

#include "engine/detail/chacha20_poly1305.hpp"
#include "engine/detail/messages.hpp"

namespace quorvel::engine::cipher {
namespace {

using u128 = unsigned __int128;

}  // namespace

void poly1305Init(Poly1305& state, const uint8_t key[32]) {
  state.h[0] = state.h[1] = state.h[2] = 0;
  state.r[0] = readLe64(key) & 0x0ffffffc0fffffffull;
  state.r[1] = readLe64(key + 8) & 0x0ffffffc0ffffffcull;
  state.s[0] = readLe64(key + 16);
  state.s[1] = readLe64(key + 24);
}

namespace {

// h = h * r mod p, partially reduced (h below 2^130 plus a little), with h2 a few bits at most.
// r1 has its low two bits clear, so s1 = r1 * 5 / 4 is exact: a product that lands at 2^128 or
// above folds back as 2^130 = 5 (mod p).
[[gnu::always_inline]] inline void multiply(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t r0, uint64_t r1,
                                            uint64_t s1) {
  u128 d0 = u128(h0) * r0 + u128(h1) * s1;
  u128 d1 = u128(h0) * r1 + u128(h1) * r0 + h2 * s1;
  uint64_t d2 = h2 * r0;
  d1 += static_cast<uint64_t>(d0 >> 64);
  d2 += static_cast<uint64_t>(d1 >> 64);
  h0 = static_cast<uint64_t>(d0);
  h1 = static_cast<uint64_t>(d1);

  // Fold the bits above 2^130 back in, times 5: (d2 >> 2) * 5 = (d2 & ~3) + (d2 >> 2).
  uint64_t carry = (d2 & ~uint64_t{3}) + (d2 >> 2);
  h2 = d2 & 3;
  u128 sum = u128(h0) + carry;
  h0 = static_cast<uint64_t>(sum);
  sum = u128(h1) + static_cast<uint64_t>(sum >> 64);
  h1 = static_cast<uint64_t>(sum);
  h2 += static_cast<uint64_t>(sum >> 64);
}

}  // namespace

void poly1305BlocksPortable(Poly1305& state, const uint8_t* data, size_t blocks) {
  const uint64_t r0 = state.r[0], r1 = state.r[1], s1 = r1 + (r1 >> 2);
  uint64_t h0 = state.h[0], h1 = state.h[1], h2 = state.h[2];
  for (; blocks > 0; --blocks, data += 16) {
    u128 sum = u128(h0) + readLe64(data);
    h0 = static_cast<uint64_t>(sum);
    sum = u128(h1) + readLe64(data + 8) + static_cast<uint64_t>(sum >> 64);
    h1 = static_cast<uint64_t>(sum);
    h2 += static_cast<uint64_t>(sum >> 64) + 1;
    multiply(h0, h1, h2, r0, r1, s1);
  }
  state.h[0] = h0;
  state.h[1] = h1;
  state.h[2] = h2;
}

void poly1305Powers(const Poly1305& state, uint64_t powers[][3], size_t count) {
  const uint64_t r0 = state.r[0], r1 = state.r[1], s1 = r1 + (r1 >> 2);
  uint64_t p0 = r0, p1 = r1, p2 = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) multiply(p0, p1, p2, r0, r1, s1);
    powers[i][0] = p0;
    powers[i][1] = p1;
    powers[i][2] = p2;
  }
}

void poly1305Final(Poly1305& state, uint8_t tag[16]) {
  uint64_t h0 = state.h[0], h1 = state.h[1], h2 = state.h[2];
  // Fully reduce: h is below 2 * p here, so subtracting p once (adding 5 and dropping 2^130)
  // suffices; the choice is made with a mask, not a branch.
  u128 sum = u128(h0) + 5;
  uint64_t g0 = static_cast<uint64_t>(sum);
  sum = u128(h1) + static_cast<uint64_t>(sum >> 64);
  uint64_t g1 = static_cast<uint64_t>(sum);
  uint64_t g2 = h2 + static_cast<uint64_t>(sum >> 64);
  uint64_t useG = 0 - (g2 >> 2);  // all ones when h + 5 reached 2^130
  h0 = (h0 & ~useG) | (g0 & useG);
  h1 = (h1 & ~useG) | (g1 & useG);

  sum = u128(h0) + state.s[0];
  writeLe64(tag, static_cast<uint64_t>(sum));
  writeLe64(tag + 8, h1 + state.s[1] + static_cast<uint64_t>(sum >> 64));
  secureZero(state);
}

}  // namespace quorvel::engine::cipher
