/*
 * Builds the signed bodies of ACME requests and the public form of the key behind them. signJws
 * encodes header and payload, has es256Sign sign the joined text and wraps the three parts in
 * JSON. ecPublicJwk yields the members that canonicalJwk writes out and jwkThumbprint hashes.
 * Nothing is kept between calls, and the caller keeps ownership of the key.
 */
#include "acme/jws.hpp"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include "util/base64url.hpp"
#include "acme/openssl.hpp"

namespace quorvel::acme {
namespace {

constexpr int kCoordinateBytes = 32;

struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;

// Pads on the left with zero bytes: the number 5 becomes 31 zero bytes and 05. A shorter encoding
// would shift the fields that a verifier cuts at fixed places. A number that needs more than 32
// bytes is an error.
Result<std::string> fixedWidth(const BIGNUM* number) {
  std::string bytes(kCoordinateBytes, '\0');
  if (BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), kCoordinateBytes) !=
      kCoordinateBytes)
    return fail("number does not fit in {} bytes", kCoordinateBytes);
  return bytes;
}

Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return fail("not an EC key: {}", opensslError());
  BignumPtr number(raw);
  return fixedWidth(number.get());
}

}  // namespace

// A std::map iterates in key order, which gives the lexicographic order the hash depends on; for
// an EC key that is crv, kty, x, y.
std::string canonicalJwk(const std::map<std::string, std::string>& members) {
  std::string json = "{";
  for (const auto& [name, value] : members) {
    if (json.size() > 1) json += ',';
    json += '"' + name + "\":\"" + value + '"';
  }
  return json + '}';
}

// The curve is checked by name because the width check would not do: a key on another 256-bit
// curve also has 32-byte coordinates.
Result<std::map<std::string, std::string>> ecPublicJwk(EVP_PKEY* key) {
  char group[32] = {};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     nullptr) != 1 ||
      std::string_view(group) != "prime256v1")
    return fail("the account key is not a P-256 key");
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return fail(x.error());
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return fail(y.error());
  return std::map<std::string, std::string>{
      {"crv", "P-256"}, {"kty", "EC"}, {"x", util::base64UrlEncode(*x)}, {"y", util::base64UrlEncode(*y)}};
}

std::string jwkThumbprint(const std::map<std::string, std::string>& members) {
  std::string json = canonicalJwk(members);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(json.data()), json.size(), digest);
  return util::base64UrlEncode({reinterpret_cast<const char*>(digest), sizeof digest});
}

Result<std::string> es256Sign(EVP_PKEY* key, std::string_view data) {
  MdContextPtr context(EVP_MD_CTX_new());
  std::size_t derSize = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &derSize,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return fail("ES256 signing failed: {}", opensslError());
  // The first EVP_DigestSign call gave an upper bound; the second sets derSize to the true length,
  // which may be smaller, so the parser below gets derSize and not der.size().
  std::string der(derSize, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &derSize,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return fail("ES256 signing failed: {}", opensslError());

  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derSize)), &ECDSA_SIG_free);
  if (!signature) return fail("ES256 signing gave no ECDSA signature: {}", opensslError());
  // r and s still belong to signature. DER drops leading zeros, so a 31-byte r gets one back here
  // and the result is 64 bytes long.
  auto r = fixedWidth(ECDSA_SIG_get0_r(signature.get()));
  auto s = fixedWidth(ECDSA_SIG_get0_s(signature.get()));
  if (!r || !s) return fail("ES256 signature is not a P-256 signature");
  return *r + *s;
}

Result<std::string> signJws(EVP_PKEY* key, const nlohmann::json& protectedHeader,
                            std::string_view payload) {
  std::string header = util::base64UrlEncode(protectedHeader.dump());
  std::string body = util::base64UrlEncode(payload);
  auto signature = es256Sign(key, header + "." + body);
  if (!signature) return fail(signature.error());
  return nlohmann::json{{"protected", header}, {"payload", body}, {"signature", util::base64UrlEncode(*signature)}}
      .dump();
}

}  // namespace quorvel::acme
