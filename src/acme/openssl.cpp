/*
 * Writes keys and certificates as PEM text through memory BIOs and turns OpenSSL's queued errors
 * into messages. A failure comes back as an empty string or null handle.
 */
#include "acme/openssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace quorvel::acme {
namespace {

std::string drain(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps ownership of these bytes, so they are copied before the caller's handle frees
  // it.
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::string opensslError() {
  unsigned long code = ERR_get_error();
  // Drops the remaining entries so a later failure is not reported with this one's leftovers.
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

PKeyPtr generateP256Key() { return PKeyPtr(EVP_EC_gen("P-256")); }

std::string privateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return drain(bio.get());
}

std::string certificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return drain(bio.get());
}

}  // namespace quorvel::acme
