#include "acme/jws.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>

#include "acme/openssl.hpp"
#include "util/base64url.hpp"

namespace quorvel::acme {
namespace {

using util::base64UrlDecode;

// The public key a peer rebuilds from our JWK alone: the uncompressed point 04 || x || y.
PKeyPtr keyFromJwk(const std::map<std::string, std::string>& jwk) {
  auto x = base64UrlDecode(jwk.at("x"));
  auto y = base64UrlDecode(jwk.at("y"));
  if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(context) == 1)
    EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  return PKeyPtr(key);
}

// Verifies a raw R||S signature the way a JOSE peer does: back to DER, then ECDSA with SHA-256.
bool verifyRaw(EVP_PKEY* key, std::string_view data, std::string_view raw) {
  if (raw.size() != 64) return false;
  ECDSA_SIG* signature = ECDSA_SIG_new();
  ECDSA_SIG_set0(signature, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derSize = i2d_ECDSA_SIG(signature, &der);
  ECDSA_SIG_free(signature);
  MdContextPtr context(EVP_MD_CTX_new());
  bool ok = derSize > 0 &&
            EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(derSize),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

TEST(JwkThumbprint, MatchesTheExampleOfRfc7638) {
  std::map<std::string, std::string> rsa{
      {"kty", "RSA"},
      {"e", "AQAB"},
      {"n",
       "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
       "BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-"
       "65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-"
       "bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"}};
  EXPECT_TRUE(canonicalJwk(rsa).starts_with(R"({"e":"AQAB","kty":"RSA","n":")")) << canonicalJwk(rsa);
  EXPECT_EQ(jwkThumbprint(rsa), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(EcPublicJwk, HoldsTheKeysPointInCanonicalOrder) {
  PKeyPtr key = generateP256Key();
  auto jwk = ecPublicJwk(key.get());
  ASSERT_TRUE(jwk) << jwk.error().what();
  EXPECT_TRUE(canonicalJwk(*jwk).starts_with(R"({"crv":"P-256","kty":"EC","x":")")) << canonicalJwk(*jwk);
  PKeyPtr rebuilt = keyFromJwk(*jwk);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), rebuilt.get()), 1);

  PKeyPtr rsa(EVP_RSA_gen(2048));
  EXPECT_FALSE(ecPublicJwk(rsa.get()));
}

// Signatures until a few R or S values have had leading zero bytes (about 1 in 128 does), which
// the fixed-width encoding must keep. The bound is far beyond what chance needs.
TEST(Es256Sign, GivesRawSignaturesThatVerify) {
  PKeyPtr key = generateP256Key();
  int withLeadingZero = 0;
  for (int i = 0; i < 20000 && withLeadingZero < 3; ++i) {
    std::string data = "message " + std::to_string(i);
    auto signature = es256Sign(key.get(), data);
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), 64u);
    ASSERT_TRUE(verifyRaw(key.get(), data, *signature)) << i;
    ASSERT_FALSE(verifyRaw(key.get(), data + ".", *signature));
    withLeadingZero += (*signature)[0] == '\0' || (*signature)[32] == '\0';
  }
  EXPECT_EQ(withLeadingZero, 3);
}

TEST(SignJws, VerifiesWithTheKeyFromItsJwk) {
  PKeyPtr key = generateP256Key();
  auto jwk = ecPublicJwk(key.get());
  ASSERT_TRUE(jwk);
  nlohmann::json header{{"alg", "ES256"}, {"nonce", "abc"}, {"url", "https://ca/new-acct"}, {"jwk", *jwk}};
  for (std::string payload : {std::string(R"({"termsOfServiceAgreed":true})"), std::string()}) {
    auto text = signJws(key.get(), header, payload);
    ASSERT_TRUE(text);
    auto jws = nlohmann::json::parse(*text);
    ASSERT_EQ(jws.size(), 3u);
    std::string protectedPart = jws["protected"], payloadPart = jws["payload"];
    EXPECT_EQ(nlohmann::json::parse(*base64UrlDecode(protectedPart)), header);
    EXPECT_EQ(*base64UrlDecode(payloadPart), payload);
    if (payload.empty()) {
      EXPECT_EQ(payloadPart, "");
    }
    auto signature = base64UrlDecode(jws["signature"].get<std::string>());
    ASSERT_TRUE(signature);
    PKeyPtr peerKey = keyFromJwk(*jwk);
    EXPECT_TRUE(verifyRaw(peerKey.get(), protectedPart + "." + payloadPart, *signature));
  }
}

}  // namespace
}  // namespace quorvel::acme
