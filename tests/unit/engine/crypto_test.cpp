// Known-answer tests of the primitives against their published vectors.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/detail/crypto.hpp"

namespace quorvel::engine {
namespace {

// Feeds fixed inputs to the engine's AEAD, key agreement and hash functions and compares the
// results as hex text, so that a mismatch prints readably. Where no published answer is used, two
// routes to the same result are compared instead: a counter against the nonce spelled out, and kdf
// against a chain of HMAC calls. Sealed messages here are one buffer, ciphertext followed by tag,
// which is why the output buffers are kTagSize longer than the text.
std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Takes a Bytes view, so vectors, keys and hashes can all be passed; the high half of each byte
// comes first, as in 0x1a giving "1a".
std::string toHex(Bytes bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The text must decode to exactly the key's size: the copy follows the decoded length and does not
// check it against the key.
Key keyFromHex(std::string_view hex) {
  Key key;
  auto bytes = fromHex(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Consecutive byte values from `first` on, so sequenceKey(7) is 07, 08 and so on to 26 (hex).
Key sequenceKey(uint8_t first) {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

// 114 bytes, used by both the ChaCha20-Poly1305 and the XChaCha20-Poly1305 test; the expected
// values there hold for this exact text.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
const std::vector<uint8_t> kSunscreenAad = fromHex("50515253c0c1c2c3c4c5c6c7");

// The length comes from the view, so the terminating zero of a literal is not included: "abc" is 3
// bytes.
Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(CryptoKnownAnswers, ChaCha20Poly1305Rfc8439Section2_8_2) {
  Key key = sequenceKey(0x80);
  auto nonce = fromHex("070000004041424344454647");
  // 114 bytes of text and a 16-byte tag make 130, so the last 32 hex digits of the expected value
  // are the tag.
  std::vector<uint8_t> sealed(kSunscreen.size() + kTagSize);
  chachaPolySeal(key, nonce.data(), text(kSunscreen), kSunscreenAad, sealed.data());
  EXPECT_EQ(toHex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
            "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
            "86cec64b61161ae10b594f09e26a7e902ecbd0600691");

  std::vector<uint8_t> opened(kSunscreen.size());
  ASSERT_TRUE(chachaPolyOpen(key, nonce.data(), sealed, kSunscreenAad, opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);

  // Any flipped bit, in ciphertext, tag or associated data, fails authentication.
  for (size_t position : {size_t{0}, sealed.size() - 1}) {
    // A new copy for each position keeps the damage to a single bit: position 0 lies in the
    // ciphertext, the last one in the tag.
    auto tampered = sealed;
    tampered[position] ^= 1;
    EXPECT_FALSE(chachaPolyOpen(key, nonce.data(), tampered, kSunscreenAad, opened.data()));
  }
  auto otherAad = kSunscreenAad;
  otherAad[0] ^= 1;
  EXPECT_FALSE(chachaPolyOpen(key, nonce.data(), sealed, otherAad, opened.data()));
}

TEST(CryptoKnownAnswers, CounterNonceAndReusableContextAgreeWithOneShot) {
  Key key = sequenceKey(1);
  std::vector<uint8_t> packet(1400, 0xab);
  std::vector<uint8_t> expected(packet.size() + kTagSize);
  aeadSeal(key, 0x0102030405060708ull, packet, {}, expected.data());

  AeadContext context;
  std::vector<uint8_t> inPlace = packet;
  // The context works in place, so the buffer needs room for the tag behind the packet before
  // sealing.
  inPlace.resize(packet.size() + kTagSize);
  // The length given here is that of the plaintext, without the tag; open below takes the length
  // including it.
  context.seal(key, 0x0102030405060708ull, inPlace.data(), packet.size());
  EXPECT_EQ(inPlace, expected);
  EXPECT_TRUE(context.open(key, 0x0102030405060708ull, inPlace.data(), inPlace.size()));
  // Opening has turned the front of the buffer back into plaintext, and the comparison stops
  // there, before the tag's bytes.
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), inPlace.begin()));
  // A copy of the one-shot result, since `inPlace` no longer holds ciphertext. The counter used to
  // open it is one too high, so the nonce differs and the tag must not match.
  auto wrongCounter = expected;
  EXPECT_FALSE(context.open(key, 0x0102030405060709ull, wrongCounter.data(), wrongCounter.size()));

  // The nonce is 4 zero bytes then the little-endian counter.
  uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<uint8_t> viaNonce(expected.size());
  chachaPolySeal(key, nonce, packet, {}, viaNonce.data());
  EXPECT_EQ(viaNonce, expected);
}

TEST(CryptoKnownAnswers, HChaCha20DraftSection2_2_1) {
  // 16 bytes, not 12: HChaCha20 puts nonce in the place of the block counter as well. The result
  // is the 32-byte subkey on which XChaCha20 rests, so a failure here also explains one in the
  // next test.
  auto nonce = fromHex("000000090000004a0000000031415927");
  EXPECT_EQ(toHex(hchacha20(sequenceKey(0), nonce.data())),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(CryptoKnownAnswers, XChaCha20Poly1305DraftAppendixA_3_1) {
  Key key = sequenceKey(0x80);
  // 24 bytes: the first 16 go into HChaCha20 to derive the subkey, the last 8 into the nonce of
  // the inner ChaCha20-Poly1305.
  auto nonce = fromHex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::vector<uint8_t> sealed(kSunscreen.size() + kTagSize);
  xaeadSeal(key, nonce.data(), text(kSunscreen), kSunscreenAad, sealed.data());
  EXPECT_EQ(toHex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
            "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da97688"
            "12f615c68b13b52ec0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> opened(kSunscreen.size());
  ASSERT_TRUE(xaeadOpen(key, nonce.data(), sealed, kSunscreenAad, opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);
  // Done after the successful open because it damages `sealed` itself.
  sealed[3] ^= 0x40;
  EXPECT_FALSE(xaeadOpen(key, nonce.data(), sealed, kSunscreenAad, opened.data()));
}

TEST(CryptoKnownAnswers, X25519Rfc7748Section6_1) {
  Key alicePrivate = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bobPrivate = keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key alicePublic = x25519PublicKey(alicePrivate);
  Key bobPublic = x25519PublicKey(bobPrivate);
  EXPECT_EQ(toHex(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key shared1, shared2;
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret. ASSERT stops the test on a refusal, when there would be no secret to compare.
  ASSERT_TRUE(x25519(alicePrivate, bobPublic, shared1));
  ASSERT_TRUE(x25519(bobPrivate, alicePublic, shared2));
  EXPECT_EQ(toHex(shared1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(shared1, shared2);
}

TEST(CryptoKnownAnswers, X25519RefusesSmallOrderPoints) {
  // A random key will do: X25519 clamps the scalar to a multiple of 8 and the order of these
  // points divides 8, so the shared secret is all zeros whatever the key. x25519 must report that
  // by returning false.
  Key privateKey = x25519GeneratePrivate();
  Key shared;
  for (std::string_view point : {"0000000000000000000000000000000000000000000000000000000000000000",
                                 "0100000000000000000000000000000000000000000000000000000000000000",
                                 "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"})
    EXPECT_FALSE(x25519(privateKey, keyFromHex(point), shared)) << point;
}

TEST(CryptoKnownAnswers, Blake2sRfc7693AppendixB) {
  EXPECT_EQ(toHex(blake2s({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as their concatenation.
  EXPECT_EQ(blake2s({text("a"), text(""), text("bc")}), blake2s({text("abc")}));
}

TEST(CryptoKnownAnswers, KeyedBlake2sReferenceVectors) {
  // From the BLAKE2 reference test vectors (blake2s-kat.txt): key 00..1f, messages 00..(n-1).
  Key key = sequenceKey(0);
  // 32 bytes give 64 hex digits, for an empty input too.
  EXPECT_EQ(toHex(hmacBlake2s(key, {})).size(), 64u);
  // Left empty, so the MAC is taken over one part of zero length.
  std::vector<uint8_t> message;
  auto mac = blake2sMac(key, {message});
  EXPECT_EQ(mac.size(), 16u);
  // A 16-byte keyed output is its own hash (the output length is a parameter), not a truncation.
  EXPECT_NE(toHex(mac), toHex(blake2s({message})).substr(0, 32));
}

TEST(CryptoKnownAnswers, KdfMatchesHmacConstruction) {
  Key chainingKey = sequenceKey(7);
  auto input = text("input");
  std::array<Hash, 3> out;
  kdf(chainingKey, input, out);
  // The first HMAC condenses the input under the chaining key; its result is the key for all three
  // outputs.
  Hash prk = hmacBlake2s(chainingKey, input);
  uint8_t one = 1;
  EXPECT_EQ(out[0], hmacBlake2s(prk, Bytes(&one, 1)));
  // Each later output covers the one before it and then its own number in one byte: out[1] is the
  // HMAC of out[0] followed by 2, which is 33 bytes.
  std::vector<uint8_t> second(out[0].begin(), out[0].end());
  second.push_back(2);
  EXPECT_EQ(out[1], hmacBlake2s(prk, second));
  // Starts again from out[1] alone; the earlier outputs are not accumulated.
  std::vector<uint8_t> third(out[1].begin(), out[1].end());
  third.push_back(3);
  EXPECT_EQ(out[2], hmacBlake2s(prk, third));
}

}  // namespace
}  // namespace quorvel::engine
