#pragma once
// JSON Web Signatures as ACME (RFC 8555) needs them: ES256 over the account's P-256 key, the key
// as a JWK (RFC 7517) and its thumbprint (RFC 7638), and the flattened JSON serialization.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "util/error.hpp"

namespace quorvel::acme {

// The JWK members in the canonical form RFC 7638 hashes: keys in lexicographic order, no white
// space. The values are the base64url and name texts of a JWK, which need no escaping.
std::string canonicalJwk(const std::map<std::string, std::string>& members);

// The public half of a P-256 key as its required JWK members: crv, kty, x and y.
Result<std::map<std::string, std::string>> ecPublicJwk(EVP_PKEY* key);

// base64url(SHA-256(canonical JWK)).
std::string jwkThumbprint(const std::map<std::string, std::string>& members);

// The ES256 signature of `data`: R and S as 32-byte big-endian numbers one after the other
// (RFC 7518, 3.4), not the DER form OpenSSL produces.
Result<std::string> es256Sign(EVP_PKEY* key, std::string_view data);

// {"protected": ..., "payload": ..., "signature": ...} over the given protected header. An empty
// payload stays empty, which is how ACME spells POST-as-GET.
Result<std::string> signJws(EVP_PKEY* key, const nlohmann::json& protectedHeader,
                            std::string_view payload);

}  // namespace quorvel::acme
