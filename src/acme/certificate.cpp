/*
 * Builds and reads the X.509 objects an ACME client needs: certificate requests, self-signed
 * challenge certificates, and issued chains with their key. Loading from the cache and making a
 * challenge certificate both end in certificateFromChain, so a Certificate returned from here has
 * a leaf that matches its key and the requested name. cacheText and parseCacheText are a pair: the
 * text is the key's PEM followed by the chain, leaf first. OpenSSL objects are held by owning
 * pointers, except where a call passes ownership on.
 */
#include "acme/certificate.hpp"

#include <ctime>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace quorvel::acme {
namespace {

constexpr int kCommonNameLimit = 64;

// release() gives up the unique owner, and the shared pointer then frees the object with OpenSSL's
// own function.
std::shared_ptr<EVP_PKEY> share(PKeyPtr key) { return {key.release(), EVP_PKEY_free}; }
std::shared_ptr<X509> share(X509Ptr cert) { return {cert.release(), X509_free}; }

Result<SystemTime> toTimePoint(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return fail("certificate has an invalid validity time");
  // The parts are in UTC, hence timegm: mktime would shift the result by the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// A subjectAltName value holding the one DNS name.
std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> dnsNames(std::string_view name) {
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(GENERAL_NAMES_new());
  GENERAL_NAME* entry = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!names || !entry || !text ||
      ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
    // Nothing owns these two yet, so they are freed by hand; both functions accept null.
    GENERAL_NAME_free(entry);
    ASN1_IA5STRING_free(text);
    return nullptr;
  }
  // The set0 call makes `text` part of `entry`, and a pushed entry belongs to the stack, whose
  // deleter frees the entries with it. Freeing either here would be a double free.
  GENERAL_NAME_set0_value(entry, GEN_DNS, text);
  sk_GENERAL_NAME_push(names.get(), entry);
  return names;
}

Status setCommonName(X509_NAME* subject, std::string_view name) {
  // X.509 limits a common name to 64 characters. Leaving out a longer one counts as success, since
  // both callers also put the name in subjectAltName.
  if (name.size() > kCommonNameLimit) return {};
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(name.data()),
                                 static_cast<int>(name.size()), -1, 0) != 1)
    return fail("cannot set the common name: {}", opensslError());
  return {};
}

Status addAcmeIdentifier(X509* cert, std::string_view keyAuthorization) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(),
         digest);
  // The extension's value is itself an encoded OCTET STRING: 0x04, its length, the digest.
  unsigned char encoded[2 + sizeof digest] = {V_ASN1_OCTET_STRING, sizeof digest};
  std::copy(std::begin(digest), std::end(digest), encoded + 2);

  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1),
                                                                &ASN1_OBJECT_free);
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(
      ASN1_OCTET_STRING_new(), &ASN1_OCTET_STRING_free);
  if (!oid || !value || ASN1_OCTET_STRING_set(value.get(), encoded, sizeof encoded) != 1)
    return fail("cannot build the acmeIdentifier extension: {}", opensslError());
  // The 1 marks the extension critical, as the tls-alpn-01 challenge demands. Its value is 34
  // bytes: 0x04, 0x20 and the 32 digest bytes. OpenSSL copies at each step here, so the local
  // objects are still freed on return.
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()), &X509_EXTENSION_free);
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1)
    return fail("cannot add the acmeIdentifier extension: {}", opensslError());
  return {};
}

}  // namespace

// Takes the first certificate as the leaf and the rest as they come, without verifying signatures
// or comparing the dates with the clock; the leaf's validity period is handed to the caller
// instead.
Result<Certificate> certificateFromChain(PKeyPtr key, std::string_view chainPem,
                                         std::string_view name) {
  BioPtr bio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
  Certificate certificate;
  // The PEM reader skips blocks of other types, which lets parseCacheText pass its whole text,
  // private key included.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    certificate.chain.push_back(share(X509Ptr(cert)));
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (certificate.chain.empty()) return fail("no certificate in the chain");

  X509* leaf = certificate.chain.front().get();
  if (!key || X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return fail("the certificate does not belong to its key");
  }
  // Only 1 means a match; 0 is a mismatch and negative values are errors. The flag refuses
  // wildcards that cover part of a label, such as "www*.example.com".
  if (X509_check_host(leaf, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                      nullptr) != 1)
    return fail("the certificate is not valid for {}", name);
  auto notBefore = toTimePoint(X509_get0_notBefore(leaf));
  auto notAfter = toTimePoint(X509_get0_notAfter(leaf));
  if (!notBefore || !notAfter) return fail(notBefore ? notAfter.error() : notBefore.error());
  // Ownership of the key moves only after every check has passed; on the failures above, `key`
  // frees it.
  certificate.key = share(std::move(key));
  certificate.notBefore = *notBefore;
  certificate.notAfter = *notAfter;
  return certificate;
}

std::string cacheText(const Certificate& certificate) {
  std::string text = privateKeyPem(certificate.key.get());
  for (const auto& cert : certificate.chain) text += certificatePem(cert.get());
  return text;
}

Result<Certificate> parseCacheText(std::string_view text, std::string_view name) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("no private key: {}", opensslError());
  // The chain is read from the start of the text again through a second BIO, so how far the key
  // reader got does not matter.
  return certificateFromChain(std::move(key), text, name);
}

Result<std::string> makeCsr(EVP_PKEY* key, std::string_view name) {
  X509ReqPtr request(X509_REQ_new());
  auto names = dnsNames(name);
  if (!request || !names) return fail("cannot build a certificate request: {}", opensslError());
  if (auto status = setCommonName(X509_REQ_get_subject_name(request.get()), name); !status)
    return fail(status.error());

  // Signing comes last in the chain below because the signature covers the subject, the public key
  // and the extensions.
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* alternative = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  bool ok = extensions && alternative && sk_X509_EXTENSION_push(extensions, alternative) > 0 &&
            X509_REQ_add_extensions(request.get(), extensions) == 1 &&
            X509_REQ_set_pubkey(request.get(), key) == 1 &&
            X509_REQ_sign(request.get(), key, EVP_sha256()) > 0;
  // If the push never happened, `alternative` is still ours to free; otherwise the stack frees it
  // below. A null stack also gives a negative index. The request holds its own encoding of the
  // extensions, so the stack goes on success as well.
  if (!ok && alternative && sk_X509_EXTENSION_find(extensions, alternative) < 0)
    X509_EXTENSION_free(alternative);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  if (!ok) return fail("cannot sign the certificate request: {}", opensslError());

  // The first call only measures. The second writes and moves `out` past the end, which is why it
  // gets a separate pointer.
  int size = i2d_X509_REQ(request.get(), nullptr);
  std::string der(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (size <= 0 || i2d_X509_REQ(request.get(), &out) != size)
    return fail("cannot encode the certificate request: {}", opensslError());
  return der;
}

Result<Certificate> makeChallengeCertificate(std::string_view name,
                                             std::string_view keyAuthorization) {
  PKeyPtr key = generateP256Key();
  X509Ptr cert(X509_new());
  auto names = dnsNames(name);
  if (!key || !cert || !names) return fail("cannot build a challenge certificate: {}", opensslError());

  unsigned char serial[16];
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serialNumber(nullptr, &BN_free);
  if (RAND_bytes(serial, sizeof serial) == 1) {
    // Clearing the top bit keeps the serial within 16 bytes when encoded: a first byte of 0xff
    // would need a leading zero byte to stay positive, while 0x7f does not.
    serial[0] &= 0x7f;
    serialNumber.reset(BN_bin2bn(serial, sizeof serial, nullptr));
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The first failing step stops the chain. Issuer and subject are the same name, as the
  // certificate is self-signed. Validity starts a day in the past, so a verifier whose clock runs
  // somewhat behind still accepts it, and ends in seven days.
  bool ok = serialNumber && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get())) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) &&
            setCommonName(subject, name) && X509_set_issuer_name(cert.get(), subject) == 1 &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, 0) == 1;
  if (!ok) return fail("cannot build a challenge certificate: {}", opensslError());
  // Must come before X509_sign: an extension added afterwards would not be covered by the
  // signature.
  if (auto status = addAcmeIdentifier(cert.get(), keyAuthorization); !status)
    return fail(status.error());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return fail("cannot sign the challenge certificate: {}", opensslError());

  // Going through PEM lets certificateFromChain apply the same checks as for an issued chain and
  // fill in the dates.
  std::string pem = certificatePem(cert.get());
  return certificateFromChain(std::move(key), pem, name);
}

}  // namespace quorvel::acme
