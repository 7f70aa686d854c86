#include "acme/client_hello.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include "acme/openssl.hpp"

namespace quorvel::acme {
namespace {

struct Inspection {
  bool seen = false;
  ClientHello hello;
};

// Reads a two-byte length and the bytes it counts; false when they are not all there.
bool takeVector16(std::string_view& data, std::string_view& out) {
  if (data.size() < 2) return false;
  std::size_t length = static_cast<unsigned char>(data[0]) << 8 | static_cast<unsigned char>(data[1]);
  if (data.size() - 2 < length) return false;
  out = data.substr(2, length);
  data.remove_prefix(2 + length);
  return true;
}

// server_name extension (RFC 6066, 3): a list of (type, name); the host name has type 0.
std::string serverName(std::string_view extension) {
  std::string_view list;
  if (!takeVector16(extension, list)) return {};
  while (!list.empty()) {
    unsigned char type = static_cast<unsigned char>(list[0]);
    list.remove_prefix(1);
    std::string_view name;
    if (!takeVector16(list, name)) return {};
    if (type == 0) return std::string(name);
  }
  return {};
}

// application_layer_protocol_negotiation extension (RFC 7301, 3.1): one-byte-length names.
std::vector<std::string> protocols(std::string_view extension) {
  std::string_view list;
  std::vector<std::string> names;
  if (!takeVector16(extension, list)) return names;
  while (!list.empty()) {
    std::size_t length = static_cast<unsigned char>(list[0]);
    // An empty name is not allowed in the list; like a cut-short one, it spoils the whole list.
    if (length == 0 || list.size() - 1 < length) return {};
    names.emplace_back(list.substr(1, length));
    list.remove_prefix(1 + length);
  }
  return names;
}

std::string_view extension(SSL* ssl, unsigned type) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, type, &data, &size) != 1) return {};
  return {reinterpret_cast<const char*>(data), size};
}

// Records what the hello asks for and stops the handshake there: this SSL only ever reads.
int recordHello(SSL* ssl, int* alert, void*) {
  auto* inspection = static_cast<Inspection*>(SSL_get_app_data(ssl));
  inspection->seen = true;
  inspection->hello.serverName = serverName(extension(ssl, TLSEXT_TYPE_server_name));
  inspection->hello.protocols =
      protocols(extension(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation));
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

SSL_CTX* inspectorContext() {
  static SSL_CTX* context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_server_method());
    if (made) SSL_CTX_set_client_hello_cb(made, recordHello, nullptr);
    return made;
  }();
  return context;
}

}  // namespace

Result<std::optional<ClientHello>> InspectClientHello(std::string_view bytes) {
  SSL_CTX* context = inspectorContext();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(context ? SSL_new(context) : nullptr, &SSL_free);
  BIO* input = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(BIO_s_mem());
  if (!ssl || !input || !output) {
    BIO_free(input);
    BIO_free(output);
    return fail("cannot inspect a TLS ClientHello: {}", opensslError());
  }
  // An exhausted input reads as "more to come", not as the end of the stream.
  BIO_set_mem_eof_return(input, -1);
  BIO_write(input, bytes.data(), static_cast<int>(bytes.size()));
  SSL_set_bio(ssl.get(), input, output);
  Inspection inspection;
  SSL_set_app_data(ssl.get(), &inspection);
  SSL_set_accept_state(ssl.get());

  int result = SSL_do_handshake(ssl.get());
  int reason = SSL_get_error(ssl.get(), result);
  ERR_clear_error();
  if (inspection.seen) return std::optional<ClientHello>(std::move(inspection.hello));
  if (reason == SSL_ERROR_WANT_READ) return std::optional<ClientHello>();
  return fail("not a TLS ClientHello");
}

}  // namespace quorvel::acme
