/*
 * Makes random secrets, derives the digest they are looked up by, and compares texts without
 * revealing where they differ.
 */
#include "admin/secret.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "util/base64url.hpp"
#include "util/key.hpp"

namespace quorvel::admin {

Result<std::string> newSecret(std::string_view prefix) {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = util::FillRandom(bytes.data(), bytes.size()); !filled) return fail(filled.error());
  return std::string(prefix) +
         util::base64UrlEncode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::string secretDigest(std::string_view secret) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest.data());
  std::string hex;
  hex.reserve(digest.size() * 2);
  // Two digits for each byte, with a leading zero (10 gives "0a"), keep the digest at 64
  // characters.
  for (unsigned char byte : digest) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return hex;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel::admin
