#include "acme/client_hello.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace quorvel::acme {
namespace {

// The first flight of a real OpenSSL client: its ClientHello, as a server would receive it.
std::string clientHello(const char* serverName, std::string_view alpn, int maxVersion = 0) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (maxVersion) SSL_CTX_set_max_proto_version(context, maxVersion);
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
  if (!alpn.empty())
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

TEST(InspectClientHello, ReadsTheServerNameAndTheOfferedProtocols) {
  struct Case {
    const char* serverName;
    std::string alpn;
    int maxVersion;
    std::string expectedName;
    std::vector<std::string> expectedProtocols;
  };
  const Case cases[] = {
      {"vpn.example.test", std::string("\x0a" "acme-tls/1", 11), 0, "vpn.example.test", {"acme-tls/1"}},
      {"vpn.example.test", std::string("\x02h2\x08http/1.1", 12), 0, "vpn.example.test", {"h2", "http/1.1"}},
      {"vpn.example.test", std::string("\x08http/1.1", 9), TLS1_2_VERSION, "vpn.example.test", {"http/1.1"}},
      {nullptr, "", 0, "", {}},
  };
  for (const auto& c : cases) {
    auto inspected = InspectClientHello(clientHello(c.serverName, c.alpn, c.maxVersion));
    ASSERT_TRUE(inspected) << inspected.error().what();
    ASSERT_TRUE(*inspected);
    EXPECT_EQ((*inspected)->serverName, c.expectedName);
    EXPECT_EQ((*inspected)->protocols, c.expectedProtocols);
  }
}

TEST(InspectClientHello, WaitsForTheRestOfAHelloThatIsCutShort) {
  std::string hello = clientHello("vpn.example.test", std::string("\x02h2", 3));
  for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(6),
                          hello.size() / 2, hello.size() - 1}) {
    auto inspected = InspectClientHello(hello.substr(0, cut));
    ASSERT_TRUE(inspected) << cut << ": " << inspected.error().what();
    EXPECT_FALSE(*inspected) << cut;
  }
}

TEST(InspectClientHello, RefusesWhatIsNotTls) {
  for (std::string bytes : {std::string("GET / HTTP/1.1\r\nHost: vpn.example.test\r\n\r\n"),
                            std::string("\x16\x03\x01\x00\x05\x02\x00\x00\x01\x00", 10),
                            std::string(64, '\0')}) {
    EXPECT_FALSE(InspectClientHello(bytes)) << bytes;
  }
}

}  // namespace
}  // namespace quorvel::acme
