// Poly1305 with AVX2: four blocks at once in radix 2^26 (five limbs), with the 32 x 32 -> 64-bit
// multiplications.

#include "engine/detail/simd_target.hpp"

#include "engine/detail/chacha20_poly1305.hpp"

// The lanes template is included inside the target region so that it is compiled for the same
// instruction set as the always_inline helpers it calls.
QUORVEL_TARGET_BEGIN("avx2")
#include "engine/detail/poly1305_lanes.hpp"

namespace quorvel::engine::cipher {
namespace {

constexpr uint64_t kMask26 = (uint64_t{1} << 26) - 1;

using u128 = unsigned __int128;

// Limbs start at bits 0, 26, 52, 78 and 104. Limb 2 straddles two words: the top 12 bits of h[0]
// and the low 14 bits of h[1].
void toRadix26(const uint64_t h[3], uint64_t out[5]) {
  out[0] = h[0] & kMask26;
  out[1] = (h[0] >> 26) & kMask26;
  out[2] = (h[0] >> 52 | h[1] << 12) & kMask26;
  out[3] = (h[1] >> 14) & kMask26;
  // Left unmasked: h[2] starts at bit 128, which is bit 24 of this limb, so an h that is only
  // partially reduced loses nothing.
  out[4] = h[1] >> 40 | h[2] << 24;
}

__m256i broadcast(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }

// The four-lane arithmetic that poly1305Lanes is instantiated with. A vector holds one limb of
// four separate numbers, one per 64-bit slot, which leaves room to add products before carrying.
struct Avx2x4 {
  static constexpr size_t kLanes = 4;
  struct Limbs {
    __m256i l[5];
  };
  // The limbs of r and of 5 r: a product that lands at 2^130 or above folds back as
  // 2^130 = 5 (mod p).
  struct Multiplier {
    __m256i r[5], s[5];
  };

  // Puts h in lane 0 and zero in the other three, so the sum over the lanes, which sumLanes takes
  // at the end, still equals h.
  static Limbs toLimbs(const uint64_t h[3]) {
    uint64_t limbs[5];
    toRadix26(h, limbs);
    Limbs out;
    for (int i = 0; i < 5; ++i) out.l[i] = _mm256_setr_epi64x(static_cast<long long>(limbs[i]), 0, 0, 0);
    secureZero(limbs);
    return out;
  }

  // Transposes the powers: powers[j] ends up in lane j, with limb i of all four in vector i. The
  // lanes may therefore be multiplied by different powers in one call.
  static Multiplier multiplier(const uint64_t* const powers[kLanes]) {
    alignas(32) uint64_t limbs[5][kLanes];
    for (size_t j = 0; j < kLanes; ++j) {
      uint64_t lane[5];
      toRadix26(powers[j], lane);
      for (int i = 0; i < 5; ++i) limbs[i][j] = lane[i];
    }
    Multiplier m;
    for (int i = 0; i < 5; ++i) {
      m.r[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(limbs[i]));
      // 5 r as r + 4 r. A limb near 2^26 becomes less than 2^29, which still fits the 32 bits that
      // _mm256_mul_epu32 reads.
      m.s[i] = _mm256_add_epi64(m.r[i], _mm256_slli_epi64(m.r[i], 2));
    }
    secureZero(limbs);
    return m;
  }

  [[gnu::always_inline]] static Limbs load(const uint8_t* data) {
    // Blocks 0 and 1, then 2 and 3; unpacking interleaves them as 0, 2, 1, 3, which the
    // permutation puts back in order.
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32));
    __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xd8);
    __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xd8);
    const __m256i mask = broadcast(kMask26);
    // The same split as toRadix26, done on four blocks at once.
    return {{_mm256_and_si256(lo, mask), _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask),
             _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask),
             _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask),
             _mm256_or_si256(_mm256_srli_epi64(hi, 40), broadcast(uint64_t{1} << 24))}};  // the 2^128 bit
  }

  // Adds without carrying. The limbs grow by about a bit, which multiply has room for.
  [[gnu::always_inline]] static Limbs add(const Limbs& a, const Limbs& b) {
    Limbs out;
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) out.l[i] = _mm256_add_epi64(a.l[i], b.l[i]);
    return out;
  }

  // Limbs come back below 2^26 plus a little.
  [[gnu::always_inline]] static Limbs multiply(const Limbs& h, const Multiplier& m) {
    __m256i d[5];
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
      // d_k = sum of h_i * r_(k - i), where a negative index wraps around as 5 r.
      d[k] = _mm256_setzero_si256();
#pragma GCC unroll 5
      for (int i = 0; i < 5; ++i) {
        // For k = 1 and i = 3 the index wraps to s[3]: h_3 * r_3 has weight 2^(78 + 78) = 2^130 *
        // 2^26, which is 5 * 2^26, limb 1.
        __m256i factor = i <= k ? m.r[k - i] : m.s[k - i + 5];
        d[k] = _mm256_add_epi64(d[k], _mm256_mul_epu32(h.l[i], factor));
      }
    }
    const __m256i mask = broadcast(kMask26);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      d[k + 1] = _mm256_add_epi64(d[k + 1], _mm256_srli_epi64(d[k], 26));
      d[k] = _mm256_and_si256(d[k], mask);
    }
    __m256i top = _mm256_srli_epi64(d[4], 26);
    d[4] = _mm256_and_si256(d[4], mask);
    // The carry out of limb 4 has weight 2^130, so it returns to limb 0 times 5, as top + 4 top.
    // That can push limb 0 past 26 bits again, hence one more carry into limb 1, which is left
    // unmasked.
    d[0] = _mm256_add_epi64(d[0], _mm256_add_epi64(top, _mm256_slli_epi64(top, 2)));
    d[1] = _mm256_add_epi64(d[1], _mm256_srli_epi64(d[0], 26));
    d[0] = _mm256_and_si256(d[0], mask);
    return {{d[0], d[1], d[2], d[3], d[4]}};
  }

  // Adds the four lanes and converts back to the three-word form that toLimbs reads.
  static void sumLanes(const Limbs& acc, uint64_t h[3]) {
    uint64_t t[5];
    for (int i = 0; i < 5; ++i) {
      alignas(32) uint64_t lanes[kLanes];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc.l[i]);
      t[i] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    for (int i = 0; i < 4; ++i) {
      t[i + 1] += t[i] >> 26;
      t[i] &= kMask26;
    }
    t[0] += (t[4] >> 26) * 5;
    t[4] &= kMask26;
    t[1] += t[0] >> 26;
    t[0] &= kMask26;
    // Limb 1 may still exceed 26 bits after the last carry, so the limbs are added, not ORed, to
    // let the excess move up.
    u128 low = u128(t[0]) + (u128(t[1]) << 26) + (u128(t[2]) << 52) + (u128(t[3]) << 78);
    // Limb 4 starts at bit 104, which is bit 40 above the low word.
    u128 high = (low >> 64) + (u128(t[4]) << 40);
    h[0] = static_cast<uint64_t>(low);
    h[1] = static_cast<uint64_t>(high);
    h[2] = static_cast<uint64_t>(high >> 64);
    secureZero(t);
  }
};

}  // namespace

// Call this only on a processor with AVX2; elsewhere the instructions fault.
void poly1305BlocksAvx2(Poly1305& state, const uint8_t* data, size_t blocks) {
  poly1305Lanes<Avx2x4>(state, data, blocks);
}

}  // namespace quorvel::engine::cipher
QUORVEL_TARGET_END
