#include "acme/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace quorvel::acme {
namespace {

std::vector<std::string> dnsNamesOf(STACK_OF(GENERAL_NAME) * names) {
  std::vector<std::string> found;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = name->d.dNSName;
    found.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
  }
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
  return found;
}

TEST(ChallengeCertificate, CarriesTheCriticalDigestOfTheKeyAuthorization) {
  const std::string keyAuthorization = "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.thumbprint";
  auto certificate = makeChallengeCertificate("vpn.example.test", keyAuthorization);
  ASSERT_TRUE(certificate) << certificate.error().what();
  ASSERT_EQ(certificate->chain.size(), 1u);
  X509* cert = certificate->chain.front().get();

  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1),
                                                                &ASN1_OBJECT_free);
  int at = X509_get_ext_by_OBJ(cert, oid.get(), -1);
  ASSERT_GE(at, 0);
  X509_EXTENSION* extension = X509_get_ext(cert, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(),
         digest);
  std::string expected = std::string("\x04\x20", 2) +
                         std::string(reinterpret_cast<const char*>(digest), sizeof digest);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<std::size_t>(ASN1_STRING_length(value))),
            expected);

  auto* names = static_cast<STACK_OF(GENERAL_NAME)*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  EXPECT_EQ(dnsNamesOf(names), std::vector<std::string>{"vpn.example.test"});
  EXPECT_EQ(X509_verify(cert, certificate->key.get()), 1);  // self-signed
  EXPECT_LT(certificate->notBefore, std::chrono::system_clock::now());
  EXPECT_GT(certificate->notAfter, std::chrono::system_clock::now());
}

TEST(MakeCsr, AsksForExactlyTheNameWithTheGivenKey) {
  PKeyPtr key = generateP256Key();
  auto der = makeCsr(key.get(), "vpn.example.test");
  ASSERT_TRUE(der) << der.error().what();
  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  X509ReqPtr request(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der->size())));
  ASSERT_TRUE(request);
  EXPECT_EQ(X509_REQ_verify(request.get(), key.get()), 1);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
  auto* names = static_cast<STACK_OF(GENERAL_NAME)*>(
      X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  EXPECT_EQ(dnsNamesOf(names), std::vector<std::string>{"vpn.example.test"});
}

TEST(CacheText, RoundTripsAndRefusesWhatDoesNotFit) {
  auto original = makeChallengeCertificate("vpn.example.test", "token.thumbprint");
  ASSERT_TRUE(original);
  std::string text = cacheText(*original);
  EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----"));

  auto parsed = parseCacheText(text, "VPN.example.test");
  ASSERT_TRUE(parsed) << parsed.error().what();
  EXPECT_EQ(EVP_PKEY_eq(parsed->key.get(), original->key.get()), 1);
  EXPECT_EQ(X509_cmp(parsed->chain.front().get(), original->chain.front().get()), 0);
  EXPECT_EQ(parsed->notAfter, original->notAfter);

  EXPECT_FALSE(parseCacheText(text, "other.example.test"));
  auto stranger = makeChallengeCertificate("vpn.example.test", "token.thumbprint");
  std::string mismatched = privateKeyPem(stranger->key.get()) + certificatePem(original->chain.front().get());
  EXPECT_FALSE(parseCacheText(mismatched, "vpn.example.test"));
  EXPECT_FALSE(parseCacheText(privateKeyPem(original->key.get()), "vpn.example.test"));
  EXPECT_FALSE(parseCacheText("garbage", "vpn.example.test"));
}

}  // namespace
}  // namespace quorvel::acme
