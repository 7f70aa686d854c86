#pragma once
// Poly1305 over several blocks at once, one block per vector lane, for the AVX2 and AVX-512 IFMA
// kernels. Lane j takes blocks j, j + n, j + 2n, ... (n lanes) and is multiplied by r^n per
// step; at the end lane j is multiplied by r^(n - j) and the lanes are summed, which gives the
// same value as one block at a time. The powers of r cost a few scalar products, so short runs
// stay scalar. Like chacha20_lanes.hpp this is included inside each kernel's target region and
// so lives in an unnamed namespace.
//
// A lane type P gives: kLanes, Limbs (the accumulator in its radix), Multiplier, toLimbs (a
// radix-2^64 value into lane 0 or every lane's limbs), multiplier (from limbs per lane), load (n
// blocks), add, multiply (partially reduced) and sumLanes (back to radix 2^64, reduced below
// 2^130 plus a little).

#include "engine/detail/chacha20_poly1305.hpp"

namespace quorvel::engine::cipher {
namespace {

template <class P>
inline void poly1305Lanes(Poly1305& state, const uint8_t* data, size_t blocks) {
  constexpr size_t n = P::kLanes;
  if (blocks < 2 * n) return poly1305BlocksPortable(state, data, blocks);

  uint64_t powers[n][3];
  poly1305Powers(state, powers, n);
  // Every lane steps by r^n; lane j finishes with r^(n - j).
  const uint64_t* step[n];
  const uint64_t* last[n];
  for (size_t j = 0; j < n; ++j) {
    step[j] = powers[n - 1];
    last[j] = powers[n - 1 - j];
  }
  const typename P::Multiplier stepBy = P::multiplier(step), finishBy = P::multiplier(last);

  // The accumulator so far joins lane 0, ahead of the first block.
  typename P::Limbs acc = P::add(P::load(data), P::toLimbs(state.h));
  const size_t groups = blocks / n;
  for (size_t g = 1; g < groups; ++g) acc = P::add(P::multiply(acc, stepBy), P::load(data + 16 * n * g));
  P::sumLanes(P::multiply(acc, finishBy), state.h);
  secureZero(powers);

  poly1305BlocksPortable(state, data + 16 * n * groups, blocks % n);
}

}  // namespace
}  // namespace quorvel::engine::cipher
