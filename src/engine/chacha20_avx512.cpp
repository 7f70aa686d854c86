// ChaCha20 with AVX-512: up to thirty-two blocks per pass in two runs side by side, narrower
// runs for short messages, and byte-masked loads and stores for the last partial vector.

#include "engine/detail/simd_target.hpp"

#include "engine/detail/chacha20_poly1305.hpp"

// The lanes header is included inside this region so that its templates are built for the same
// instruction sets as the kernels using them. The code may run only on a processor that has all
// three, which cpuSupports checks before fastestIsa chooses it.
QUORVEL_TARGET_BEGIN("avx512f,avx512vl,avx512bw")
#include "engine/detail/chacha20_lanes.hpp"

namespace quorvel::engine::cipher {
namespace {

struct Xmm4 : Xmm4Common {
  // AVX-512 rotates 32-bit lanes in one instruction, so the shuffles and double shifts of the AVX2
  // kernel are not needed.
  static V rotl16(V v) { return _mm_rol_epi32(v, 16); }
  static V rotl12(V v) { return _mm_rol_epi32(v, 12); }
  static V rotl8(V v) { return _mm_rol_epi32(v, 8); }
  static V rotl7(V v) { return _mm_rol_epi32(v, 7); }
  static void xorInto(const uint8_t* in, uint8_t* out, V stream, size_t n) {
    // One mask bit per byte: n = 5 gives 0x1f, and 16 or more gives the full vector. Bytes outside
    // the mask are neither read nor written, so a short tail may end right at the edge of its
    // buffer and no key stream passes through a temporary one.
    __mmask16 mask = n >= kBytes ? __mmask16(~0u) : __mmask16((1u << n) - 1);
    _mm_mask_storeu_epi8(out, mask, _mm_xor_si128(_mm_maskz_loadu_epi8(mask, in), stream));
  }
};

struct Ymm8 : Ymm8Common {
  static V rotl16(V v) { return _mm256_rol_epi32(v, 16); }
  static V rotl12(V v) { return _mm256_rol_epi32(v, 12); }
  static V rotl8(V v) { return _mm256_rol_epi32(v, 8); }
  static V rotl7(V v) { return _mm256_rol_epi32(v, 7); }
  static void xorInto(const uint8_t* in, uint8_t* out, V stream, size_t n) {
    // The full case is split off because shifting a 32-bit one by 32 is undefined.
    __mmask32 mask = n >= kBytes ? __mmask32(~0u) : __mmask32((1u << n) - 1);
    _mm256_mask_storeu_epi8(out, mask, _mm256_xor_si256(_mm256_maskz_loadu_epi8(mask, in), stream));
  }
};

// Each vector holds the same state word of sixteen blocks during the rounds; after arrange, each
// holds one whole 64-byte block.
struct Zmm16 {
  using V = __m512i;
  static constexpr size_t kBlocks = 16;
  static constexpr size_t kBytes = 64;
  static V broadcast(uint32_t w) { return _mm512_set1_epi32(static_cast<int>(w)); }
  // Consecutive block counters, one per lane: first = 5 gives 5 to 20.
  static V counters(uint32_t first) {
    return _mm512_add_epi32(broadcast(first), _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  }
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V bitXor(V a, V b) { return _mm512_xor_si512(a, b); }
  static V rotl16(V v) { return _mm512_rol_epi32(v, 16); }
  static V rotl12(V v) { return _mm512_rol_epi32(v, 12); }
  static V rotl8(V v) { return _mm512_rol_epi32(v, 8); }
  static V rotl7(V v) { return _mm512_rol_epi32(v, 7); }
  static V unpackLo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
  static V unpackHi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
  static V unpackLo64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
  static V unpackHi64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
  // A 4x4 transposition of 128-bit lanes for each m: block 4k + m gathers lane k of u[0..3][m].
  static void arrange(V u[4][4], V out[16]) {
    // Selector 0x44 takes lanes 0 and 1 of both inputs, 0xee lanes 2 and 3, 0x88 lanes 0 and 2,
    // 0xdd lanes 1 and 3. For m = 0, p0 holds lanes 0 and 1 of u[0][0] and u[1][0], p2 those of
    // u[2][0] and u[3][0]; 0x88 then gathers the four lanes 0 into out[0], and 0xdd the four lanes
    // 1 into out[4].
    for (int m = 0; m < 4; ++m) {
      V p0 = _mm512_shuffle_i32x4(u[0][m], u[1][m], 0x44);
      V p1 = _mm512_shuffle_i32x4(u[0][m], u[1][m], 0xee);
      V p2 = _mm512_shuffle_i32x4(u[2][m], u[3][m], 0x44);
      V p3 = _mm512_shuffle_i32x4(u[2][m], u[3][m], 0xee);
      out[m] = _mm512_shuffle_i32x4(p0, p2, 0x88);
      out[4 + m] = _mm512_shuffle_i32x4(p0, p2, 0xdd);
      out[8 + m] = _mm512_shuffle_i32x4(p1, p3, 0x88);
      out[12 + m] = _mm512_shuffle_i32x4(p1, p3, 0xdd);
    }
  }
  static void store(uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
  static void xorInto(const uint8_t* in, uint8_t* out, V stream, size_t n) {
    // Here too a full vector needs its own case, as a shift by 64 is undefined.
    __mmask64 mask = n >= kBytes ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
    _mm512_mask_storeu_epi8(out, mask, _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, in), stream));
  }
};

}  // namespace

void chachaXorAvx512(const ChaChaState& state, uint8_t* firstBlock, const uint8_t* in, uint8_t* out,
                     size_t length) {
  xorStream(state, firstBlock, in, out, length, [](size_t blocks, const Run& run) {
    // The runs chosen must hold all the blocks asked for: 4, 8, 8 + 8, 16 + 8 or 16 + 16. So 20
    // blocks take a Zmm16 run beside a Ymm8 run, with room for 24.
    if (blocks <= 4) return xorRun<Xmm4>(run);
    if (blocks <= 8) return xorRun<Ymm8>(run);
    if (blocks <= 16) return xorPair<Ymm8, Ymm8>(run);
    if (blocks <= 24) return xorPair<Zmm16, Ymm8>(run);
    return xorPair<Zmm16, Zmm16>(run);
  });
}

}  // namespace quorvel::engine::cipher
QUORVEL_TARGET_END
