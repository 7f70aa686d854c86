/*
 * Checks 32-byte keys in their hexadecimal and Base64 forms, the derivation of public keys from
 * private ones, and the shape of generated keys. Derivation is compared with fixed RFC 7748 pairs
 * and, where the wg program is installed, with its output, going through a helper that runs a
 * shell command.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "util/key.hpp"

namespace quorvel::util {
namespace {

// popen gives a pipe in one direction only, so the input travels through a temporary file.
// Trailing newlines are cut from the output so that it compares equal to a bare key.
std::string runWithInput(const std::string& command, const std::string& input) {
  std::string path = ::testing::TempDir() + "key_test_input";
  FILE* in = std::fopen(path.c_str(), "w");
  std::fputs(input.c_str(), in);
  // Closing flushes the text to disk; the command started next would otherwise find the file
  // empty.
  std::fclose(in);
  FILE* pipe = popen((command + " < " + path).c_str(), "r");
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  std::remove(path.c_str());
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

TEST(Key, DerivesTheRfc7748PublicKeys) {
  struct Case {
    const char* privateHex;
    const char* publicHex;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    auto key = Key::ParseHex(c.privateHex);
    ASSERT_TRUE(key);
    auto pub = key->PublicKey();
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->ToHex(), c.publicHex);
  }
}

TEST(Key, AgreesWithTheWgTool) {
  if (std::system("command -v wg >/dev/null") != 0) GTEST_SKIP() << "wg is not installed";
  for (int i = 0; i < 3; ++i) {
    std::string text = GeneratePrivateKey();
    auto key = Key::Parse(text);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->PublicKey()->ToBase64(), runWithInput("wg pubkey", text + "\n"));
  }
  std::string fromWg = runWithInput("wg genkey", "");
  auto parsed = Key::Parse(fromWg);
  ASSERT_TRUE(parsed) << fromWg;
  EXPECT_EQ(parsed->PublicKey()->ToBase64(), runWithInput("wg pubkey", fromWg + "\n"));
}

TEST(Key, GeneratedKeysHaveTheWireShape) {
  for (int i = 0; i < 64; ++i) {
    for (const std::string& text : {GenerateKey(), GeneratePrivateKey()}) {
      // 32 bytes are ten groups of three, or 40 characters, plus two bytes that take three
      // characters and one '='.
      ASSERT_EQ(text.size(), 44u);
      EXPECT_EQ(text.back(), '=');
      ASSERT_TRUE(Key::Parse(text));
      EXPECT_EQ(Key::Parse(text)->ToBase64(), text);
    }
    // Private keys come out already clamped for X25519: the low three bits of the first byte are
    // clear, making it a multiple of 8, and in the last byte the top bit is clear and the next one
    // set, which leaves 64 to 127.
    auto clamped = Key::Parse(GeneratePrivateKey())->bytes();
    EXPECT_EQ(clamped[0] % 8, 0);
    EXPECT_GE(clamped[31], 64);
    EXPECT_LE(clamped[31], 127);
  }
  EXPECT_NE(GenerateKey(), GenerateKey());
}

TEST(Key, RefusesTextThatIsNotExactlyThirtyTwoBytes) {
  const std::string good = "YNqHbfBQKaGvzefSSQoT1GdMhkYlqy5XQkP/lUC6XHk=";
  ASSERT_TRUE(Key::Parse(good));
  // Several of these still have 44 characters, so a check of the length alone would let them
  // through.
  const std::string bad[] = {
      "",
      good.substr(0, 43),                                // padding missing
      good + "=",                                        // too long
      "YNqHbfBQKaGvzefSSQoT1GdMhkYlqy5XQkP/lUC6XH==",    // 31 bytes
      "YNqHbfBQKaGvzefSSQoT1GdMhkYlqy5XQkP_lUC6XHk=",    // URL alphabet
      " NqHbfBQKaGvzefSSQoT1GdMhkYlqy5XQkP/lUC6XHk=",    // blank
      "YNqHbfBQKaGvzefSSQoT1GdMhkYlqy5XQkP/lUC6XHk\n",   // newline in place of padding
      "YNqHbfBQKaGvzefSSQoT1GdMhkYlqy5XQkP/lUC6XHkYNq=", // 35 bytes
  };
  for (const auto& text : bad) {
    auto key = Key::Parse(text);
    ASSERT_FALSE(key) << text;
    // The message is the same for each case and does not repeat the refused text, which could be a
    // private key.
    EXPECT_EQ(key.error().what(), "invalid key: not 44 characters of standard Base64");
  }
  // Hexadecimal keys need exactly 64 digits, in which upper case is accepted.
  EXPECT_FALSE(Key::ParseHex("00"));
  EXPECT_FALSE(Key::ParseHex(std::string(63, '0') + "g"));
  EXPECT_TRUE(Key::ParseHex(std::string(64, 'F')));
  EXPECT_TRUE(Key().IsZero());
  EXPECT_FALSE(Key::Parse(good)->IsZero());
}

}  // namespace
}  // namespace quorvel::util
