/*
 * Checks a given password against the configured value and makes new hashes. The prefix test picks
 * the path: an Argon2id string goes to the argon2 library, and anything else is compared as plain
 * text through SHA-256 digests.
 */
#include "admin/auth/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "util/log.hpp"

namespace quorvel::admin {
namespace {

// RFC 9106's second recommended option scaled to a small server (OWASP's minimum): 19 MiB,
// two passes, one lane.
constexpr uint32_t kTimeCost = 2;
// These costs shape new hashes only. argon2id_verify takes the costs from the encoded string, so
// hashes made with other values still verify after a change here.
constexpr uint32_t kMemoryKiB = 19 * 1024;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view text) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

bool isPasswordHash(std::string_view configured) { return configured.starts_with("$argon2id$"); }

bool passwordMatches(std::string_view given, std::string_view configured) {
  if (isPasswordHash(configured)) {
    // The library needs a NUL-terminated string, which a string_view does not promise.
    std::string encoded(configured);
    int result = argon2id_verify(encoded.c_str(), given.data(), given.size());
    if (result != ARGON2_OK && result != ARGON2_VERIFY_MISMATCH)
      log::error("login: the configured password hash cannot be checked: {}",
                 argon2_error_message(result));
    return result == ARGON2_OK;
  }
  // Digests of equal length, compared in full: the time tells nothing of the password.
  Digest a = sha256(given), b = sha256(configured);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> hashPassword(std::string_view password) {
  std::array<unsigned char, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    return fail("cannot read random bytes for the salt");
  std::string encoded(
      argon2_encodedlen(kTimeCost, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id), '\0');
  int result = argon2id_hash_encoded(kTimeCost, kMemoryKiB, kLanes, password.data(),
                                     password.size(), salt.data(), salt.size(), kHashBytes,
                                     encoded.data(), encoded.size());
  if (result != ARGON2_OK) return fail("cannot hash the password: {}", argon2_error_message(result));
  // argon2_encodedlen counts the terminating NUL too, so the buffer is cut at the first NUL to
  // leave the bare hash text.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

}  // namespace quorvel::admin
