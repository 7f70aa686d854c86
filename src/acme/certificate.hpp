#pragma once
// The certificates the manager serves: issued chains with their private keys, the form they take
// in the cache, the request (CSR) that asks for them, and the self-signed answer to a TLS-ALPN-01
// challenge (RFC 8737).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/openssl.hpp"
#include "util/error.hpp"

namespace quorvel::acme {

using SystemTime = std::chrono::system_clock::time_point;

struct Certificate {
  std::shared_ptr<EVP_PKEY> key;
  std::vector<std::shared_ptr<X509>> chain;  // the leaf first, then the intermediates
  SystemTime notBefore;
  SystemTime notAfter;
};

// A chain in PEM for `key`: the leaf must belong to the key and name `name`.
Result<Certificate> certificateFromChain(PKeyPtr key, std::string_view chainPem,
                                         std::string_view name);

// The cache's form of a certificate: the private key in PEM followed by the chain in PEM.
std::string cacheText(const Certificate& certificate);
Result<Certificate> parseCacheText(std::string_view text, std::string_view name);

// A DER certificate request for exactly `name` (subject alternative name, and the common name
// when it fits) signed by `key`.
Result<std::string> makeCsr(EVP_PKEY* key, std::string_view name);

// The object identifier of the acmeIdentifier extension (RFC 8737, 6.1).
inline constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

// A self-signed certificate for `name` with a fresh key, carrying the critical acmeIdentifier
// extension whose value is the DER OCTET STRING of SHA-256(keyAuthorization).
Result<Certificate> makeChallengeCertificate(std::string_view name,
                                             std::string_view keyAuthorization);

}  // namespace quorvel::acme
