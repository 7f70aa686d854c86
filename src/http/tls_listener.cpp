#include "http/tls_listener.hpp"

#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>

#include "acme/client_hello.hpp"
#include "http/http2_connection.hpp"
#include "util/log.hpp"

namespace quorvel::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;

// ALPN lists in wire form, most preferred first.
constexpr std::string_view kChallengeProtocols("\x0a" "acme-tls/1", 11);
constexpr std::string_view kHttpProtocols("\x02" "h2" "\x08" "http/1.1", 12);

// A ClientHello fits in one TLS record in practice; one that does not arrive whole in this many
// bytes is refused.
constexpr std::size_t kHelloLimit = 16 * 1024 + 5;
constexpr auto kHelloTimeout = std::chrono::seconds(10);
constexpr auto kRepeekDelay = std::chrono::milliseconds(10);
// How long a handshake may wait for an order in flight before it is given up.
constexpr auto kCertificateWait = std::chrono::seconds(90);
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void* argument) {
  const auto* protocols = static_cast<const std::string_view*>(argument);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength,
                            reinterpret_cast<const unsigned char*>(protocols->data()),
                            static_cast<unsigned>(protocols->size()), offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// `protocols` is one of the static lists above: the context keeps a pointer to it.
Result<std::shared_ptr<ssl::context>> makeServerContext(const acme::Certificate& certificate,
                                                        const std::string_view& protocols) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  bool ok = SSL_CTX_use_certificate(native, certificate.chain.front().get()) == 1 &&
            SSL_CTX_use_PrivateKey(native, certificate.key.get()) == 1;
  for (std::size_t i = 1; ok && i < certificate.chain.size(); ++i)
    ok = SSL_CTX_add1_chain_cert(native, certificate.chain[i].get()) == 1;
  if (!ok) return fail("cannot load the certificate into TLS: {}", acme::opensslError());
  SSL_CTX_set_alpn_select_cb(native, selectProtocol,
                             const_cast<void*>(static_cast<const void*>(&protocols)));
  return context;
}

// Ends a handshake with the TLS alert in `argument` as soon as the ClientHello is read, so the
// client learns why it gets no certificate instead of seeing the connection drop.
int refuseHello(SSL*, int* alert, void* argument) {
  *alert = *static_cast<const int*>(argument);
  return SSL_CLIENT_HELLO_ERROR;
}

std::shared_ptr<ssl::context> makeRefusingContext(const int& alert) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_client_hello_cb(context->native_handle(), refuseHello,
                              const_cast<void*>(static_cast<const void*>(&alert)));
  return context;
}

constexpr int kUnrecognizedName = SSL_AD_UNRECOGNIZED_NAME;
constexpr int kInternalError = SSL_AD_INTERNAL_ERROR;

// For a name the host policy refuses, or a validation nobody asked for.
std::shared_ptr<ssl::context> unknownName() {
  static const auto context = makeRefusingContext(kUnrecognizedName);
  return context;
}

// For a certificate that could not be obtained (or loaded).
std::shared_ptr<ssl::context> noCertificate() {
  static const auto context = makeRefusingContext(kInternalError);
  return context;
}

std::string_view negotiatedProtocol(TlsStream& stream) {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &name, &length);
  return {reinterpret_cast<const char*>(name), length};
}

// One connection from accept to the end of its TLS handshake. An OpenSSL handshake cannot wait
// for a certificate that an ACME order is still fetching, and blocking an io thread in its
// callback could starve the very validation handshake the order waits for. So the ClientHello is
// only peeked at, the certificate is obtained on the manager's thread, and the real handshake then
// starts from the untouched socket. Every step runs on the socket's strand; the timer bounds each
// wait by closing the socket.
class PendingTls : public std::enable_shared_from_this<PendingTls> {
 public:
  PendingTls(TlsAcceptor& acceptor, tcp::socket socket, util::ConnectionLimiter::Ticket place)
      : acceptor_(acceptor),
        socket_(std::move(socket)),
        place_(std::move(place)),
        timer_(socket_.get_executor()) {}

  void start() {
    limitTo(kHelloTimeout);
    waitForHello();
  }

 private:
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }

  void limitTo(std::chrono::steady_clock::duration limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error && self->timer_.expiry() <= std::chrono::steady_clock::now()) self->close();
    });
  }

  void close() {
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    lowest().close(ignored);
  }

  void waitForHello() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code error) {
                         if (error || self->closed_) return self->close();
                         self->peekHello();
                       });
  }

  // The hello stays in the socket: the real handshake reads it again from the start.
  void peekHello() {
    boost::system::error_code error;
    hello_.resize(kHelloLimit);
    std::size_t size = socket_.receive(asio::buffer(hello_), tcp::socket::message_peek, error);
    if (error || size == 0) return close();
    hello_.resize(size);
    auto inspected = acme::InspectClientHello(hello_);
    if (!inspected) return close();
    if (*inspected) return chooseCertificate(**inspected);
    if (size == kHelloLimit) return close();
    if (size == peeked_) return peekLater();
    peeked_ = size;
    waitForHello();
  }

  // The socket stays readable with the bytes already peeked; wait a moment for the rest.
  void peekLater() {
    auto delay = std::make_shared<asio::steady_timer>(socket_.get_executor(), kRepeekDelay);
    delay->async_wait([self = shared_from_this(), delay](boost::system::error_code) {
      if (self->closed_) return;
      self->waitForHello();
    });
  }

  void chooseCertificate(const acme::ClientHello& hello) {
    auto& certificates = acceptor_.certificates();
    // RFC 8737: the validation handshake offers exactly one protocol, "acme-tls/1".
    if (hello.protocols.size() == 1 && hello.protocols.front() == "acme-tls/1") {
      auto answer = certificates.ChallengeCertificate(hello.serverName);
      if (!answer) return handshake(unknownName());
      auto context = makeServerContext(*answer, kChallengeProtocols);
      if (!context) return handshake(noCertificate());
      return handshake(std::move(*context));
    }
    if (auto allowed = certificates.CheckName(hello.serverName); !allowed) {
      log::debug("TLS handshake refused: {}", allowed.error());
      return handshake(unknownName());
    }
    limitTo(kCertificateWait);
    certificates.GetCertificate(
        hello.serverName, [self = shared_from_this()](
                              Result<acme::CertificateManager::CertificatePtr> certificate) {
          auto executor = self->socket_.get_executor();
          asio::post(executor, [self = std::move(self), certificate = std::move(certificate)] {
            self->onCertificate(certificate);
          });
        });
  }

  void onCertificate(const Result<acme::CertificateManager::CertificatePtr>& certificate) {
    if (closed_) return;
    if (!certificate) {
      log::debug("TLS handshake refused: {}", certificate.error());
      return handshake(noCertificate());
    }
    auto context = acceptor_.contextFor(*certificate);
    handshake(context ? std::move(context) : noCertificate());
  }

  void handshake(std::shared_ptr<ssl::context> context) {
    context_ = std::move(context);
    tls_.emplace(std::move(socket_), *context_);
    limitTo(kHandshakeTimeout);
    tls_->async_handshake(ssl::stream_base::server,
                          [self = shared_from_this()](boost::system::error_code error) {
                            self->onHandshake(error);
                          });
  }

  void onHandshake(boost::system::error_code error) {
    if (closed_) return;
    if (error) return close();
    timer_.cancel();
    std::string_view protocol = negotiatedProtocol(*tls_);
    // The authority needed only the handshake and its certificate.
    if (protocol == "acme-tls/1") return close();
    if (protocol == "h2") {
      return startHttp2Connection(std::move(*tls_), acceptor_.respond(), acceptor_.limits(),
                                  std::move(place_));
    }
    startHttp1Connection(std::move(*tls_), acceptor_.respond(), acceptor_.limits(), std::move(place_));
  }

  TlsAcceptor& acceptor_;
  tcp::socket socket_;
  util::ConnectionLimiter::Ticket place_;
  asio::steady_timer timer_;
  std::string hello_;
  std::size_t peeked_ = 0;
  bool closed_ = false;
  std::shared_ptr<ssl::context> context_;
  std::optional<TlsStream> tls_;
};

}  // namespace

TlsAcceptor::TlsAcceptor(acme::CertificateManager& certificates, const Responder& respond,
                         const ConnectionLimits& limits)
    : certificates_(certificates), respond_(respond), limits_(limits) {}

void TlsAcceptor::start(tcp::socket socket, util::ConnectionLimiter::Ticket place) {
  std::make_shared<PendingTls>(*this, std::move(socket), std::move(place))->start();
}

std::shared_ptr<ssl::context> TlsAcceptor::contextFor(
    const acme::CertificateManager::CertificatePtr& certificate) {
  std::lock_guard lock(mu_);
  if (certificate != servedCertificate_) {
    auto context = makeServerContext(*certificate, kHttpProtocols);
    if (!context) {
      log::error("automatic TLS: {}", context.error());
      return nullptr;
    }
    servedCertificate_ = certificate;
    servedContext_ = std::move(*context);
  }
  return servedContext_;
}

}  // namespace quorvel::http
