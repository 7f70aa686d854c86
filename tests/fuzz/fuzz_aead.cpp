// Differential fuzzer: our ChaCha20-Poly1305, with each instruction set the processor has, against
// OpenSSL's, on a key, nonce, associated data and plaintext taken from the input. Both seal; the
// results must be equal. Each opens the other's message; a flipped bit must make both refuse.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../unit/engine/crypto_reference.hpp"
#include "engine/detail/chacha20_poly1305.hpp"

using namespace quorvel::engine;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32 + 12 + 2 + 2) return 0;
  Key key;
  std::memcpy(key.data(), data, 32);
  const uint8_t* nonce = data + 32;
  size_t aadLength = data[44] % 80;
  size_t flip = size_t{data[45]} << 8 | data[46];  // which bit to flip, modulo the message
  data += 47;
  size += -47;
  aadLength = aadLength < size ? aadLength : size;
  const uint8_t* aad = data;
  const uint8_t* plain = data + aadLength;
  const size_t length = size - aadLength;

  static reference::EvpAead evp;
  std::vector<uint8_t> expected(length + 16);
  evp.seal(key.data(), nonce, plain, length, aad, aadLength, expected.data(), expected.data() + length);

  for (cipher::Isa isa : cipher::kAllIsas) {
    if (!cipher::cpuSupports(isa)) continue;
    const cipher::Kernels& kernels = cipher::kernels(isa);
    std::vector<uint8_t> sealed(plain, plain + length);
    sealed.resize(length + 16);
    cipher::seal(kernels, key, nonce, sealed.data(), length, Bytes(aad, aadLength), sealed.data(),
                 sealed.data() + length);
    require(sealed == expected);

    std::vector<uint8_t> opened(length + 16);
    require(cipher::open(kernels, key, nonce, expected.data(), length, expected.data() + length,
                         Bytes(aad, aadLength), opened.data()));
    require(std::memcmp(opened.data(), plain, length) == 0);
    require(evp.open(key.data(), nonce, sealed.data(), length, sealed.data() + length, aad, aadLength,
                     opened.data()));
    require(std::memcmp(opened.data(), plain, length) == 0);

    // One flipped bit anywhere in ciphertext and tag.
    size_t bit = flip % ((length + 16) * 8);
    sealed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    require(!cipher::open(kernels, key, nonce, sealed.data(), length, sealed.data() + length, Bytes(aad, aadLength),
                          opened.data()));
    require(!evp.open(key.data(), nonce, sealed.data(), length, sealed.data() + length, aad, aadLength,
                      opened.data()));
  }
  return 0;
}
