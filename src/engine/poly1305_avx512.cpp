// Poly1305 with AVX-512 IFMA: eight blocks at once in radix 2^44 (limbs of 44, 44 and 42 bits),
// with the 52-bit multiply-adds.

#include "engine/detail/simd_target.hpp"

#include "engine/detail/chacha20_poly1305.hpp"

// As in the AVX2 form, the lanes template must sit inside the target region to be compiled with
// these instructions.
QUORVEL_TARGET_BEGIN("avx512f,avx512ifma")
#include "engine/detail/poly1305_lanes.hpp"

namespace quorvel::engine::cipher {
namespace {

// 44 + 44 + 42 = 130, so the top limb ends exactly at 2^130, where the reduction folds.
constexpr uint64_t kMask44 = (uint64_t{1} << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t{1} << 42) - 1;

using u128 = unsigned __int128;

__m512i broadcast(uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }

// 20 v = 16 v + 4 v, by shifts.
__m512i times20(__m512i v) { return _mm512_add_epi64(_mm512_slli_epi64(v, 4), _mm512_slli_epi64(v, 2)); }

// Limbs start at bits 0, 44 and 88. The middle one joins the top 20 bits of h[0] to the low 24 of
// h[1]; the last is unmasked, so that bits of h[2] above 2^130 are kept.
void toRadix44(const uint64_t h[3], uint64_t out[3]) {
  out[0] = h[0] & kMask44;
  out[1] = (h[0] >> 44 | h[1] << 20) & kMask44;
  out[2] = h[1] >> 24 | h[2] << 40;
}

// Sums the low 52 bits of three products. The instruction reads just the low 52 bits of its
// factors, so limbs must stay below 2^52 or their upper bits are silently dropped.
__m512i productLo(__m512i a0, __m512i b0, __m512i a1, __m512i b1, __m512i a2, __m512i b2) {
  __m512i sum = _mm512_madd52lo_epu64(_mm512_setzero_si512(), a0, b0);
  sum = _mm512_madd52lo_epu64(sum, a1, b1);
  return _mm512_madd52lo_epu64(sum, a2, b2);
}

// Sums bits 52 to 103 of the same three products; the caller must give this half 52 bits more
// weight than the low one.
__m512i productHi(__m512i a0, __m512i b0, __m512i a1, __m512i b1, __m512i a2, __m512i b2) {
  __m512i sum = _mm512_madd52hi_epu64(_mm512_setzero_si512(), a0, b0);
  sum = _mm512_madd52hi_epu64(sum, a1, b1);
  return _mm512_madd52hi_epu64(sum, a2, b2);
}

// The eight-lane counterpart of Avx2x4, with the same operations for poly1305Lanes. Three limbs
// are enough here because the multiplier takes 52-bit factors.
struct Ifma8 {
  static constexpr size_t kLanes = 8;
  struct Limbs {
    __m512i l0, l1, l2;
  };
  // The limbs of r and, for the products at 2^132 and above, r1 and r2 times 20: those fold back
  // as 2^130 = 5 (mod p), and 2^132 = 4 * 2^130.
  struct Multiplier {
    // r0 needs no such multiple, as its products land at 2^88 at most. A 44-bit limb times 20
    // stays below 2^49, within the 52 bits the multiply reads.
    __m512i r0, r1, r2, s1, s2;
  };

  static Limbs toLimbs(const uint64_t h[3]) {
    uint64_t limbs[3];
    toRadix44(h, limbs);
    // Mask 1 writes lane 0 and zeroes the other seven, so the lanes still add up to h.
    Limbs out{_mm512_maskz_set1_epi64(1, limbs[0]), _mm512_maskz_set1_epi64(1, limbs[1]),
              _mm512_maskz_set1_epi64(1, limbs[2])};
    secureZero(limbs);
    return out;
  }

  static Multiplier multiplier(const uint64_t* const powers[kLanes]) {
    alignas(64) uint64_t limbs[3][kLanes];
    for (size_t j = 0; j < kLanes; ++j) {
      uint64_t lane[3];
      toRadix44(powers[j], lane);
      for (int i = 0; i < 3; ++i) limbs[i][j] = lane[i];
    }
    // The aligned loads rely on alignas(64): a row of eight 64-bit words is exactly 64 bytes, so
    // all three rows are aligned.
    __m512i r0 = _mm512_load_si512(limbs[0]), r1 = _mm512_load_si512(limbs[1]), r2 = _mm512_load_si512(limbs[2]);
    secureZero(limbs);
    return {r0, r1, r2, times20(r1), times20(r2)};
  }

  [[gnu::always_inline]] static Limbs load(const uint8_t* data) {
    __m512i a = _mm512_loadu_si512(data), b = _mm512_loadu_si512(data + 64);
    // Indices 0 to 7 pick from a and 8 to 15 from b. The even words are the low halves of the
    // blocks, and they come out in block order with no further permutation.
    __m512i lo = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
    __m512i hi = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b);
    return {_mm512_and_si512(lo, broadcast(kMask44)),
            _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), broadcast(kMask44)),
            _mm512_or_si512(_mm512_srli_epi64(hi, 24), broadcast(uint64_t{1} << 40))};  // the 2^128 bit
  }

  [[gnu::always_inline]] static Limbs add(const Limbs& a, const Limbs& b) {
    return {_mm512_add_epi64(a.l0, b.l0), _mm512_add_epi64(a.l1, b.l1), _mm512_add_epi64(a.l2, b.l2)};
  }

  // Limbs come back below 2^44 (2^42 for the top) plus a little.
  [[gnu::always_inline]] static Limbs multiply(const Limbs& h, const Multiplier& r) {
    // h1 * r2 and h2 * r1 both land at 2^(44 + 88) = 2^132, so they use the multiples of 20. In
    // d1, h2 * r2 at 2^176 does the same, 44 bits higher.
    __m512i d0lo = productLo(h.l0, r.r0, h.l1, r.s2, h.l2, r.s1);
    __m512i d0hi = productHi(h.l0, r.r0, h.l1, r.s2, h.l2, r.s1);
    __m512i d1lo = productLo(h.l0, r.r1, h.l1, r.r0, h.l2, r.s2);
    __m512i d1hi = productHi(h.l0, r.r1, h.l1, r.r0, h.l2, r.s2);
    __m512i d2lo = productLo(h.l0, r.r2, h.l1, r.r1, h.l2, r.r0);
    __m512i d2hi = productHi(h.l0, r.r2, h.l1, r.r1, h.l2, r.r0);
    // A high half sits 52 bits above its limb, 8 bits above the next one; d2hi is at 2^140.
    __m512i t0 = d0lo;
    __m512i t1 = _mm512_add_epi64(d1lo, _mm512_slli_epi64(d0hi, 8));
    __m512i t2 = _mm512_add_epi64(d2lo, _mm512_slli_epi64(d1hi, 8));
    const __m512i mask44 = broadcast(kMask44);
    t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 44));
    t0 = _mm512_and_si512(t0, mask44);
    t2 = _mm512_add_epi64(t2, _mm512_srli_epi64(t1, 44));
    t1 = _mm512_and_si512(t1, mask44);
    // Everything at 2^130 and above, in units of 2^130, folds back times 5.
    __m512i top = _mm512_add_epi64(_mm512_srli_epi64(t2, 42), _mm512_slli_epi64(d2hi, 10));
    t2 = _mm512_and_si512(t2, broadcast(kMask42));
    // top counts units of 2^130: the bits of t2 from 42 up, and d2hi shifted by 10 because 2^140 =
    // 2^10 * 2^130. Times 5 is top + 4 top.
    t0 = _mm512_add_epi64(t0, _mm512_add_epi64(top, _mm512_slli_epi64(top, 2)));
    // One last carry brings t0 back to 44 bits. t1 takes it unmasked and may end slightly above
    // 2^44.
    t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 44));
    t0 = _mm512_and_si512(t0, mask44);
    return {t0, t1, t2};
  }

  static void sumLanes(const Limbs& acc, uint64_t h[3]) {
    // Eight limbs slightly above 2^44 add up to about 2^47, far from overflowing 64 bits.
    uint64_t t0 = _mm512_reduce_add_epi64(acc.l0), t1 = _mm512_reduce_add_epi64(acc.l1),
             t2 = _mm512_reduce_add_epi64(acc.l2);
    t1 += t0 >> 44;
    t0 &= kMask44;
    t2 += t1 >> 44;
    t1 &= kMask44;
    // The bits of t2 from 42 up weigh 2^130, so they re-enter at the bottom times 5, and t0 must
    // carry into t1 once more.
    t0 += (t2 >> 42) * 5;
    t2 &= kMask42;
    t1 += t0 >> 44;
    t0 &= kMask44;
    u128 low = u128(t0) + (u128(t1) << 44);
    // t2 starts at bit 88, which is bit 24 above the low word.
    u128 high = (low >> 64) + (u128(t2) << 24);
    h[0] = static_cast<uint64_t>(low);
    h[1] = static_cast<uint64_t>(high);
    h[2] = static_cast<uint64_t>(high >> 64);
  }
};

}  // namespace

// Call this only on a processor with both AVX-512F and IFMA.
void poly1305BlocksAvx512(Poly1305& state, const uint8_t* data, size_t blocks) {
  poly1305Lanes<Ifma8>(state, data, blocks);
}

}  // namespace quorvel::engine::cipher
QUORVEL_TARGET_END
