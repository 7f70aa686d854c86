#pragma once
// The TLS side of the listener when certificates come from ACME: looks at the ClientHello before
// any certificate is chosen, obtains the certificate it calls for without holding an io thread,
// then runs the real handshake and hands the connection to HTTP/1.1 or HTTP/2 by the negotiated
// application protocol.

#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "acme/manager.hpp"
#include "http/exchange.hpp"
#include "http/http1_connection.hpp"

namespace quorvel::http {

class TlsAcceptor {
 public:
  TlsAcceptor(acme::CertificateManager& certificates, const Responder& respond,
              const ConnectionLimits& limits);

  // Takes over an accepted connection, which holds `place` until it ends. The socket's executor
  // must be a strand of its own.
  void start(boost::asio::ip::tcp::socket socket, util::ConnectionLimiter::Ticket place);

  // The context that serves `certificate` to HTTP clients (one per certificate, kept while it is
  // the current one).
  std::shared_ptr<boost::asio::ssl::context> contextFor(
      const acme::CertificateManager::CertificatePtr& certificate);

  acme::CertificateManager& certificates() { return certificates_; }
  const Responder& respond() const { return respond_; }
  const ConnectionLimits& limits() const { return limits_; }

 private:
  acme::CertificateManager& certificates_;
  const Responder& respond_;
  const ConnectionLimits& limits_;
  std::mutex mu_;
  acme::CertificateManager::CertificatePtr servedCertificate_;
  std::shared_ptr<boost::asio::ssl::context> servedContext_;
};

}  // namespace quorvel::http
