// The AEAD construction over the kernels, and the choice of kernels for this processor.

#include "engine/detail/chacha20_poly1305.hpp"

#include <algorithm>
#include <cstring>

#include "engine/detail/messages.hpp"

namespace quorvel::engine::cipher {
namespace {

// Key stream that open computes before checking the tag: block 0 and the 31 after it, one pass of
// the widest kernel, enough for a whole packet of a usual MTU.
constexpr size_t kParkedBytes = 2048;

constexpr Kernels kPortable{chachaXorPortable, poly1305BlocksPortable};
constexpr Kernels kAvx2{chachaXorAvx2, poly1305BlocksAvx2};
constexpr Kernels kAvx512{chachaXorAvx512, poly1305BlocksAvx512};

void authenticatePadded(const Kernels& kernels, Poly1305& mac, const uint8_t* data, size_t length) {
  size_t whole = length / 16;
  if (whole > 0) kernels.poly1305Blocks(mac, data, whole);
  if (size_t rest = length % 16) {
    uint8_t last[16] = {};
    std::memcpy(last, data + 16 * whole, rest);
    kernels.poly1305Blocks(mac, last, 1);
  }
}

// The tag over aad and ciphertext, with the one-time key from key-stream block 0.
void computeTag(const Kernels& kernels, const uint8_t polyKey[32], Bytes aad, const uint8_t* ciphertext,
                size_t length, uint8_t tag[16]) {
  Poly1305 mac;
  poly1305Init(mac, polyKey);
  authenticatePadded(kernels, mac, aad.data(), aad.size());
  authenticatePadded(kernels, mac, ciphertext, length);
  uint8_t lengths[16];
  writeLe64(lengths, aad.size());
  writeLe64(lengths + 8, length);
  kernels.poly1305Blocks(mac, lengths, 1);
  poly1305Final(mac, tag);
}

void xorBytes(const uint8_t* in, const uint8_t* stream, uint8_t* out, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, stream + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < length; ++i) out[i] = in[i] ^ stream[i];
}

}  // namespace

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::portable: return "portable";
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
  }
  return "?";
}

bool cpuSupports(Isa isa) {
  switch (isa) {
    case Isa::portable: return true;
    case Isa::avx2: return __builtin_cpu_supports("avx2");
    case Isa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512ifma");
  }
  return false;
}

Isa fastestIsa() {
  static const Isa best = cpuSupports(Isa::avx512) ? Isa::avx512
                          : cpuSupports(Isa::avx2) ? Isa::avx2
                                                   : Isa::portable;
  return best;
}

const Kernels& kernels(Isa isa) {
  switch (isa) {
    case Isa::avx2: return kAvx2;
    case Isa::avx512: return kAvx512;
    case Isa::portable: break;
  }
  return kPortable;
}

void seal(const Kernels& kernels, const Key& key, const uint8_t nonce[12], const uint8_t* in, size_t length,
          Bytes aad, uint8_t* out, uint8_t tag[16]) {
  ChaChaState state = chachaState(key, nonce, 0);
  uint8_t polyKey[64];
  kernels.chachaXor(state, polyKey, in, out, length);
  computeTag(kernels, polyKey, aad, out, length, tag);
  secureZero(polyKey);
  secureZero(state);
}

bool open(const Kernels& kernels, const Key& key, const uint8_t nonce[12], const uint8_t* in, size_t length,
          const uint8_t tag[16], Bytes aad, uint8_t* out) {
  // The tag needs block 0 before anything is decrypted. Computing it alone would cost a whole
  // vector pass, so the first pass's key stream is kept and used once the tag has been checked.
  static const uint8_t zeros[kParkedBytes] = {};
  const size_t head = std::min(length, kParkedBytes - 64);
  ChaChaState state = chachaState(key, nonce, 0);
  uint8_t stream[kParkedBytes];
  kernels.chachaXor(state, nullptr, zeros, stream, 64 + head);
  uint8_t expected[16];
  computeTag(kernels, stream, aad, in, length, expected);
  bool ok = equalBytes(Bytes(expected, 16), Bytes(tag, 16));
  if (ok) {
    xorBytes(in, stream + 64, out, head);
    state.words[12] = static_cast<uint32_t>(kParkedBytes / 64);
    if (length > head) kernels.chachaXor(state, nullptr, in + head, out + head, length - head);
  }
  secureZero(stream, 64 + head);
  secureZero(state);
  return ok;
}

}  // namespace quorvel::engine::cipher
