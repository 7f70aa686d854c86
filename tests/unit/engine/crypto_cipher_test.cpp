// The ChaCha20-Poly1305 kernels, each instruction set in turn on the same inputs: RFC 8439's
// vectors, then agreement with OpenSSL at every length around the block and vector boundaries,
// in place and out of place, and refusal of tampered messages.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_reference.hpp"
#include "engine/detail/chacha20_poly1305.hpp"

namespace quorvel::engine::cipher {
namespace {

// Fixed vectors travel as hex text through fromHex and toHex, while the two sweeps draw keys,
// nonces and data from a generator with a fixed seed and take the expected bytes from the OpenSSL
// reference. The fixture CipherPath supplies the kernels of the instruction set under test and
// skips the test where the processor lacks it. The first tests call chachaXor and poly1305Blocks
// directly and the AEAD tests go through seal and open, so a failure in the latter alone points at
// how the two are combined. No test depends on another having run.
std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string toHex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Counts upwards from `first`, as the RFC's example keys do: 0x80 gives 80, 81 and so on to 9f
// over 32 bytes.
Key sequenceKey(uint8_t first) {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

std::vector<uint8_t> randomBytes(std::mt19937_64& random, size_t size) {
  std::vector<uint8_t> out(size);
  // One draw of the generator per byte, keeping its low 8 bits. The data of a sweep thus depends
  // on the order and size of all earlier draws, and adding one changes every later input.
  for (auto& byte : out) byte = static_cast<uint8_t>(random());
  return out;
}

// Every length up to a little beyond two 16-block runs (so every tail in every lane width), then
// a few long ones.
std::vector<size_t> interestingLengths() {
  std::vector<size_t> lengths;
  // Two 16-block runs are 2 * 16 * 64 = 2048 bytes; 2200 leaves 152 more, which is two whole
  // blocks and a 24-byte tail.
  for (size_t n = 0; n <= 2200; ++n) lengths.push_back(n);
  // 4096 is exactly 64 blocks, so its neighbours end one byte short of a block and one byte into
  // the next; 65535 is 1023 blocks and 63 bytes.
  for (size_t n : {4095, 4096, 4097, 9000, 65535}) lengths.push_back(n);
  return lengths;
}

class CipherPath : public testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so instructions the processor does not
    // have are never executed.
    if (!cpuSupports(GetParam())) GTEST_SKIP() << isaName(GetParam()) << " is not available on this processor";
  }
  // The qualification is needed: inside the class, the plain name would find this member instead
  // of the namespace's function.
  const Kernels& kernels() const { return cipher::kernels(GetParam()); }
};

TEST_P(CipherPath, ChaCha20BlockAndPoly1305KeyRfc8439) {
  // Section 2.3.2: the block for counter 1, asked for as data and as the first block.
  const std::string block =
      "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de"
      "164eb9cbd083e8a2503c4e";
  auto nonce = fromHex("000000090000004a00000000");
  ChaChaState state = chachaState(sequenceKey(0), nonce.data(), 0);
  uint8_t zeros[64] = {}, out[64], first[64];
  // With `first` given, the block at the state's counter goes there and the data starts one block
  // later. Counter 0 therefore makes `out` the block for counter 1, and XOR with zeros leaves the
  // bare key stream.
  kernels().chachaXor(state, first, zeros, out, sizeof(out));
  EXPECT_EQ(toHex(out, 64), block);
  // Word 12 of the ChaCha20 state is the block counter. Set to 1, the same block now has to come
  // out through `first`, with no data and null pointers.
  state.words[12] = 1;
  kernels().chachaXor(state, first, nullptr, nullptr, 0);
  EXPECT_EQ(toHex(first, 64), block);

  // Section 2.6.2: the one-time Poly1305 key is the first 32 bytes of block 0.
  auto keyNonce = fromHex("000000000001020304050607");
  state = chachaState(sequenceKey(0x80), keyNonce.data(), 0);
  kernels().chachaXor(state, first, nullptr, nullptr, 0);
  EXPECT_EQ(toHex(first, 32), "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646");
}

TEST_P(CipherPath, Poly1305Rfc8439AppendixA3) {
  // The vectors whose messages are whole blocks, chosen there to drive the carries and the final
  // reduction through their edge cases.
  struct Case {
    const char* name;
    // 32 bytes: the multiplier r, then the number s that is added at the end.
    const char* key;
    const char* message;
    const char* tag;
  };
  // Case 5 by hand: r is 2, and the block with its extra high bit is 2^129 - 1. The product 2^130
  // - 2 exceeds the modulus 2^130 - 5 by 3, hence the tag 03. Case 9 stops just below the modulus,
  // at 2^130 - 6, and must not be reduced; its low 128 bits are fa ff ... ff.
  const Case cases[] = {
      {"zero key", "0000000000000000000000000000000000000000000000000000000000000000",
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000",
       "00000000000000000000000000000000"},
      {"5", "0200000000000000000000000000000000000000000000000000000000000000", "ffffffffffffffffffffffffffffffff",
       "03000000000000000000000000000000"},
      {"6", "02000000000000000000000000000000ffffffffffffffffffffffffffffffff", "02000000000000000000000000000000",
       "03000000000000000000000000000000"},
      {"7", "0100000000000000000000000000000000000000000000000000000000000000",
       "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff11000000000000000000000000000000",
       "05000000000000000000000000000000"},
      {"8", "0100000000000000000000000000000000000000000000000000000000000000",
       "fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe01010101010101010101010101010101",
       "00000000000000000000000000000000"},
      {"9", "0200000000000000000000000000000000000000000000000000000000000000", "fdffffffffffffffffffffffffffffff",
       "faffffffffffffffffffffffffffffff"},
      {"10", "0100000000000000040000000000000000000000000000000000000000000000",
       "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000000000000000000000000000000000000100000000000000"
       "0000000000000000",
       "14000000000000005500000000000000"},
      {"11", "0100000000000000040000000000000000000000000000000000000000000000",
       "e33594d7505e43b900000000000000003394d7505e4379cd010000000000000000000000000000000000000000000000",
       "13000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    auto key = fromHex(c.key), message = fromHex(c.message);
    Poly1305 mac;
    poly1305Init(mac, key.data());
    // The kernel counts in blocks of 16 bytes and a remainder would be dropped by the division, so
    // a vector with a partial last block cannot be added to this table.
    kernels().poly1305Blocks(mac, message.data(), message.size() / 16);
    uint8_t tag[16];
    poly1305Final(mac, tag);
    EXPECT_EQ(toHex(tag, 16), c.tag) << c.name;
  }
}

TEST_P(CipherPath, AeadRfc8439Section2_8_2) {
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  auto aad = fromHex("50515253c0c1c2c3c4c5c6c7");
  auto nonce = fromHex("070000004041424344454647");
  Key key = sequenceKey(0x80);
  std::vector<uint8_t> sealed(text.size());
  uint8_t tag[16];
  seal(kernels(), key, nonce.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), aad, sealed.data(), tag);
  EXPECT_EQ(toHex(sealed.data(), sealed.size()),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
            "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
            "86cec64b6116");
  EXPECT_EQ(toHex(tag, 16), "1ae10b594f09e26a7e902ecbd0600691");
  // Output and input are the same buffer, so the plaintext replaces the ciphertext and the next
  // line reads the text from `sealed`.
  ASSERT_TRUE(open(kernels(), key, nonce.data(), sealed.data(), sealed.size(), tag, aad, sealed.data()));
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()), text);
}

TEST_P(CipherPath, KeyStreamMatchesOpenSslAtEveryLength) {
  // The seed is fixed and the generator local, so each instruction set gets the same inputs and a
  // failing length can be reproduced.
  std::mt19937_64 random(1);
  for (size_t length : interestingLengths()) {
    auto key = randomBytes(random, 32), nonce = randomBytes(random, 12), data = randomBytes(random, length);
    Key k;
    std::copy(key.begin(), key.end(), k.begin());
    // Below 1000, the counter stays far from the 32-bit limit even after the 1024 blocks of the
    // longest input; wrapping is not part of this comparison.
    uint32_t counter = static_cast<uint32_t>(random() % 1000);
    ChaChaState state = chachaState(k, nonce.data(), counter);

    std::vector<uint8_t> expected(length), streamStart(64);
    reference::chacha20Xor(key.data(), nonce.data(), counter, data.data(), expected.data(), length);
    std::vector<uint8_t> out(length);
    // Without a first block, the data itself starts at `counter`.
    kernels().chachaXor(state, nullptr, data.data(), out.data(), length);
    ASSERT_EQ(out, expected) << "length " << length;

    // With the first block taken apart (as the AEAD does), in place.
    const uint8_t zeros[64] = {};
    reference::chacha20Xor(key.data(), nonce.data(), counter, zeros, streamStart.data(), 64);
    // The data now starts one block later, since block `counter` goes to `first`. This must run
    // before the kernel call, which overwrites `data`.
    reference::chacha20Xor(key.data(), nonce.data(), counter + 1, data.data(), expected.data(), length);
    std::vector<uint8_t> first(64);
    // The state is used a second time without a reset: the check holds only if the earlier call
    // left the counter in it unchanged.
    kernels().chachaXor(state, first.data(), data.data(), data.data(), length);
    ASSERT_EQ(first, streamStart) << "length " << length;
    ASSERT_EQ(data, expected) << "length " << length;
  }
}

TEST_P(CipherPath, AeadMatchesOpenSslAndRefusesTampering) {
  std::mt19937_64 random(2);
  reference::EvpAead evp;
  // None, less than one 16-byte Poly1305 block, exactly one, one byte more, and four blocks, so
  // the padding after the associated data is needed in some cases and absent in others.
  const size_t aadLengths[] = {0, 1, 13, 16, 17, 64};
  size_t round = 0;
  for (size_t length : interestingLengths()) {
    Key key;
    auto keyBytes = randomBytes(random, 32);
    std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
    auto nonce = randomBytes(random, 12), plain = randomBytes(random, length);
    // The sizes take turns, one per length: up to 2200, length n gets entry n % 6, so length 16 is
    // paired with 17 bytes.
    auto aad = randomBytes(random, aadLengths[round++ % std::size(aadLengths)]);

    // The spare 16 bytes keep the pointer non-null at length 0. They are cut off before comparing,
    // because the tag comes back in its own array.
    std::vector<uint8_t> expected(length + 16);
    uint8_t expectedTag[16];
    evp.seal(key.data(), nonce.data(), plain.data(), length, aad.data(), aad.size(), expected.data(), expectedTag);
    expected.resize(length);

    std::vector<uint8_t> sealed = plain;  // sealed in place
    uint8_t tag[16];
    seal(kernels(), key, nonce.data(), sealed.data(), length, aad, sealed.data(), tag);
    ASSERT_EQ(sealed, expected) << "length " << length;
    ASSERT_EQ(toHex(tag, 16), toHex(expectedTag, 16)) << "length " << length;

    std::vector<uint8_t> opened(length, 0x5a);
    ASSERT_TRUE(open(kernels(), key, nonce.data(), sealed.data(), length, tag, aad, opened.data())) << length;
    ASSERT_EQ(opened, plain);

    // Any flipped bit in tag, ciphertext or associated data fails, and nothing is written.
    const std::vector<uint8_t> untouched(length, 0x5a);
    // Takes the ciphertext by value and fills a new output with 0x5a for each attempt, so any byte
    // written before the refusal shows up. At length 0 the return value alone decides.
    auto refused = [&](std::vector<uint8_t> ciphertext, const uint8_t* t, const std::vector<uint8_t>& a) {
      std::vector<uint8_t> out(length, 0x5a);
      bool ok = open(kernels(), key, nonce.data(), ciphertext.data(), length, t, a, out.data());
      return !ok && out == untouched;
    };
    uint8_t badTag[16];
    std::copy(tag, tag + 16, badTag);
    // Exactly one bit changes: a random byte of the 16, then a random bit of it.
    badTag[random() % 16] ^= static_cast<uint8_t>(1u << (random() % 8));
    EXPECT_TRUE(refused(sealed, badTag, aad)) << "tag, length " << length;
    // An empty message has no bit to flip, and the modulo below would divide by zero.
    if (length > 0) {
      auto badText = sealed;
      badText[random() % length] ^= static_cast<uint8_t>(1u << (random() % 8));
      EXPECT_TRUE(refused(badText, tag, aad)) << "ciphertext, length " << length;
    }
    if (!aad.empty()) {
      auto badAad = aad;
      badAad[random() % aad.size()] ^= 0x80;
      EXPECT_TRUE(refused(sealed, tag, badAad)) << "aad, length " << length;
    }

    // In place, as the data path opens.
    ASSERT_TRUE(open(kernels(), key, nonce.data(), sealed.data(), length, tag, aad, sealed.data()));
    ASSERT_EQ(sealed, plain);
  }
}

// GoogleTest requires the generated names to be unique and made of letters, digits and
// underscores, so isaName has to return such a name for each entry of kAllIsas.
INSTANTIATE_TEST_SUITE_P(EveryInstructionSet, CipherPath, testing::ValuesIn(kAllIsas),
                         [](const testing::TestParamInfo<Isa>& info) { return std::string(isaName(info.param)); });

}  // namespace
}  // namespace quorvel::engine::cipher
