/*
 * Converts 32-byte keys between raw bytes, Base64 and hexadecimal, draws new ones from the
 * kernel's random source and derives X25519 public keys through OpenSSL. Both parsers check the
 * shape of the text before they build a Key. Random keys start at FillRandom; the private variant
 * then fixes a few bits. Failures travel as Result or Status errors, except in the two string
 * helpers at the end, which turn them into an empty string.
 */
#include "util/key.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "netlink/error.hpp"

namespace quorvel::util {
namespace {

constexpr std::size_t kBase64Length = 44;  // 4 * ceil(32 / 3)

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Status FillRandom(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // getrandom may deliver fewer bytes than asked for, so each pass continues at the first byte
    // still unfilled.
    ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("read random bytes: {}", netlink::errnoText(errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<Key> Key::Parse(std::string_view text) {
  // 32 bytes leave one padding character; anything else is not a key, whatever it decodes to.
  bool shaped = text.size() == kBase64Length && text.back() == '=';
  // The last character is left out, so "=" passes only at the very end; text ending in "==" fails
  // here. EVP_DecodeBlock alone would tolerate surrounding white space.
  for (std::size_t i = 0; shaped && i + 1 < text.size(); ++i) shaped = isBase64Char(text[i]);
  if (!shaped) return fail("invalid key: not 44 characters of standard Base64");
  // EVP_DecodeBlock counts the padding as a zero byte: 44 / 4 * 3 = 33. The buffer needs that
  // extra byte, and only the first 32 are copied.
  std::uint8_t decoded[33];
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n != 33) return fail("invalid key: not 44 characters of standard Base64");
  Bytes bytes;
  std::memcpy(bytes.data(), decoded, Size);
  return Key(bytes);
}

Result<Key> Key::ParseHex(std::string_view hex) {
  if (hex.size() != 2 * Size) return fail("invalid key: not 64 hexadecimal digits");
  Bytes bytes;
  for (std::size_t i = 0; i < Size; ++i) {
    int high = hexValue(hex[2 * i]);
    int low = hexValue(hex[2 * i + 1]);
    // Checked before the shift, since -1 marks a non-digit. "a3" gives 10 << 4 | 3 = 163.
    if (high < 0 || low < 0) return fail("invalid key: not 64 hexadecimal digits");
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return Key(bytes);
}

Result<Key> Key::Generate() {
  Bytes bytes;
  if (auto status = FillRandom(bytes.data(), bytes.size()); !status) return fail(status.error());
  return Key(bytes);
}

Result<Key> Key::GeneratePrivate() {
  auto key = Generate();
  if (!key) return key;
  Bytes bytes = key->bytes();
  // Clears the three lowest bits of the scalar; the last byte then loses its top bit and gains the
  // next one, so 0xff becomes 0x7f and 0x00 becomes 0x40.
  bytes[0] &= 248;
  bytes[31] = static_cast<std::uint8_t>((bytes[31] & 127) | 64);
  return Key(bytes);
}

Result<Key> Key::PublicKey() const {
  using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_.data(), Size),
               &EVP_PKEY_free);
  if (!pkey) return fail("derive public key: X25519 is not available");
  Bytes pub;
  std::size_t length = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &length) != 1 || length != Size)
    return fail("derive public key: X25519 failed");
  return Key(pub);
}

std::string Key::ToBase64() const {
  // EVP_EncodeBlock also writes a terminating NUL, hence one byte more than the text.
  char out[kBase64Length + 1];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), bytes_.data(), Size);
  return std::string(out, kBase64Length);
}

std::string Key::ToHex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * Size);
  for (auto b : bytes_) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool Key::IsZero() const {
  std::uint8_t any = 0;
  for (auto b : bytes_) any |= b;
  return any == 0;
}

std::string GenerateKey() {
  auto key = Key::Generate();
  return key ? key->ToBase64() : std::string();
}

std::string GeneratePrivateKey() {
  auto key = Key::GeneratePrivate();
  return key ? key->ToBase64() : std::string();
}

}  // namespace quorvel::util
