#pragma once
// An ACME (RFC 8555) client for one account: registers the account (terms accepted, no contact),
// orders a certificate for one name, answers its authorization through TLS-ALPN-01 (RFC 8737),
// finalizes the order with a CSR and downloads the chain. Every call blocks the calling thread
// for as long as the exchange with the certificate authority takes; the manager runs it on a
// thread of its own.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "util/error.hpp"
#include "util/http_client.hpp"

namespace quorvel::acme {

// Serves the TLS-ALPN-01 answer for a name while the authority validates it.
class ChallengeResponder {
 public:
  virtual ~ChallengeResponder() = default;
  virtual Status Present(std::string_view name, std::string_view keyAuthorization) = 0;
  virtual void CleanUp(std::string_view name) = 0;
};

struct ClientLimits {
  std::chrono::milliseconds requestTimeout{30'000};
  // How long an authorization or an order may stay pending or processing.
  std::chrono::milliseconds pollLimit{120'000};
  std::chrono::milliseconds pollInterval{1'000};
  // A badNonce answer is retried with the fresh nonce it carries, this many times.
  int nonceRetries = 10;
};

class AcmeClient {
 public:
  AcmeClient(std::string directoryUrl, std::shared_ptr<EVP_PKEY> accountKey,
             ClientLimits limits = {});

  // The PEM chain of a new certificate for `name`, issued for the DER request `csr`.
  Result<std::string> ObtainCertificate(std::string_view name, std::string_view csr,
                                        ChallengeResponder& responder);

 private:
  Status ensureAccount();
  Result<std::string> directoryUrlFor(const char* resource);
  Result<std::string> freshNonce();
  Result<util::HttpResponse> post(const std::string& url, std::string_view payload);
  Status authorize(const std::string& authorizationUrl, ChallengeResponder& responder);
  // The body of the order or authorization at `url` once it is neither pending nor processing.
  Result<std::string> pollUntilSettled(const std::string& url, std::string_view what);
  Result<util::HttpResponse> fetch(util::HttpRequest request);

  std::string directoryUrl_;
  std::shared_ptr<EVP_PKEY> accountKey_;
  ClientLimits limits_;
  std::string directory_;  // the directory's JSON text, once fetched
  std::string thumbprint_;
  nlohmann::json jwk_;
  std::string accountUrl_;
  std::string nonce_;
};

}  // namespace quorvel::acme
