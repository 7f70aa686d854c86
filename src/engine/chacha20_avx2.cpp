// ChaCha20 with AVX2: up to sixteen blocks per pass in two runs side by side, one run for short
// messages.

#include "engine/detail/simd_target.hpp"

#include "engine/detail/chacha20_poly1305.hpp"

QUORVEL_TARGET_BEGIN("avx2")
#include "engine/detail/chacha20_lanes.hpp"

namespace quorvel::engine::cipher {
namespace {

// AVX2 has no byte-masked store: a short run goes through a buffer that is wiped afterwards.
template <class Common>
void xorShort(const uint8_t* in, uint8_t* out, typename Common::V stream, size_t n) {
  if (n >= Common::kBytes) {
    Common::store(out, Common::bitXor(Common::load(in), stream));
    return;
  }
  alignas(32) uint8_t buffer[Common::kBytes];
  Common::store(buffer, stream);
  for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ buffer[i];
  secureZero(buffer, sizeof(buffer));
}

struct Xmm4 : Xmm4Common {
  // 16- and 8-bit rotations are byte shuffles; the others shift twice.
  static V rotl16(V v) { return _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13)); }
  static V rotl8(V v) { return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14)); }
  static V rotl12(V v) { return _mm_or_si128(_mm_slli_epi32(v, 12), _mm_srli_epi32(v, 20)); }
  static V rotl7(V v) { return _mm_or_si128(_mm_slli_epi32(v, 7), _mm_srli_epi32(v, 25)); }
  static void xorInto(const uint8_t* in, uint8_t* out, V stream, size_t n) { xorShort<Xmm4Common>(in, out, stream, n); }
};

struct Ymm8 : Ymm8Common {
  static V rotl16(V v) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                                   6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static V rotl8(V v) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2,
                                                   7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
  }
  static V rotl12(V v) { return _mm256_or_si256(_mm256_slli_epi32(v, 12), _mm256_srli_epi32(v, 20)); }
  static V rotl7(V v) { return _mm256_or_si256(_mm256_slli_epi32(v, 7), _mm256_srli_epi32(v, 25)); }
  static void xorInto(const uint8_t* in, uint8_t* out, V stream, size_t n) { xorShort<Ymm8Common>(in, out, stream, n); }
};

}  // namespace

void chachaXorAvx2(const ChaChaState& state, uint8_t* firstBlock, const uint8_t* in, uint8_t* out, size_t length) {
  xorStream(state, firstBlock, in, out, length, [](size_t blocks, const Run& run) {
    if (blocks <= 4) return xorRun<Xmm4>(run);
    // Two 128-bit runs would take twice the instructions of one 256-bit run for the same eight
    // blocks; the pairing pays only where each run fills its own 256-bit vectors.
    if (blocks <= 8) return xorRun<Ymm8>(run);
    if (blocks <= 12) return xorPair<Ymm8, Xmm4>(run);
    return xorPair<Ymm8, Ymm8>(run);
  });
}

}  // namespace quorvel::engine::cipher
QUORVEL_TARGET_END
