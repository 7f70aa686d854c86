#pragma once
// High-entropy secrets handed out once (API tokens, one-time links, recovery codes) and the form
// they are kept in: a SHA-256 digest, which is enough for random values of this size and lets a
// presented secret be found by its digest without keeping the secret itself.

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quorvel::admin {

// `prefix` followed by 32 random bytes in URL-safe Base64 (256 bits).
Result<std::string> newSecret(std::string_view prefix);

// The SHA-256 digest of `secret` in lower-case hexadecimal.
std::string secretDigest(std::string_view secret);

// Whether two texts are equal, in time that depends only on their lengths.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace quorvel::admin
