#pragma once
// Owning handles for the OpenSSL objects the certificate manager passes around, and the text of
// OpenSSL's last error for messages.

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace quorvel::acme {

struct OpensslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_REQ* request) const { X509_REQ_free(request); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree>;
using X509Ptr = std::unique_ptr<X509, OpensslFree>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpensslFree>;
using BioPtr = std::unique_ptr<BIO, OpensslFree>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, OpensslFree>;

// The reason of OpenSSL's most recent error on this thread (and clears the queue).
std::string opensslError();

// A new ECDSA P-256 key.
PKeyPtr generateP256Key();

// PEM texts of a private key (PKCS#8) and of a certificate.
std::string privateKeyPem(EVP_PKEY* key);
std::string certificatePem(X509* cert);

}  // namespace quorvel::acme
