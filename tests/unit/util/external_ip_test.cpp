/*
 * Tests GetExternalIP against a small HTTPS server on loopback. The suite makes one set of
 * certificates with the openssl tool, and each fixture test points SSL_CERT_FILE at the authority
 * to trust, starts a LocalServer with a fixed reply and checks the address or the error text. The
 * server accepts on one thread and answers each connection on another, so the last request is
 * shared under a mutex. The URL test needs neither certificates nor this server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "util/external_ip.hpp"

namespace quorvel::util {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A certificate authority and a server certificate for 127.0.0.1, made with the openssl tool.
class TestCertificates {
 public:
  // The process id in the folder name keeps test runs going on at the same time apart.
  TestCertificates() : dir_(fs::path(::testing::TempDir()) / ("external_ip_" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    std::string d = dir_.string();
    std::string script =
        "set -e; cd '" + d + "';"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "  -subj /CN=quorvel-test-ca -keyout ca.key -out ca.pem 2>/dev/null;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
        "  -keyout server.key -out server.csr 2>/dev/null;"
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "  -extfile ext.cnf -out server.pem 2>/dev/null;"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "  -subj /CN=stranger -keyout stranger.key -out stranger.pem 2>/dev/null";
    // With set -e the first failing command ends the script, so a zero status means every step
    // worked. Otherwise the tests are skipped, not failed.
    ok_ = std::system(("bash -c \"" + script + "\"").c_str()) == 0;
  }
  ~TestCertificates() { fs::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string path(const char* name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
  bool ok_ = false;
};

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  // Waited out after the request is read and before the reply is written, so a test can outlast
  // the client's time limit.
  std::chrono::milliseconds delay{0};
};

// An HTTPS server on loopback answering every request with one fixed reply.
class LocalServer {
 public:
  // Port 0 picks a free port, which url() reads back. The thread starts last, because serve()
  // needs the listening acceptor and the loaded certificate.
  LocalServer(const TestCertificates& certs, Reply reply) : reply_(std::move(reply)) {
    context_.use_certificate_chain_file(certs.path("server.pem"));
    context_.use_private_key_file(certs.path("server.key"), net::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the wake-up connection, so the accept() it releases sees the flag and
  // serve() returns. That thread is joined before connections_ is walked, because it is the one
  // that appends to it.
  ~LocalServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  std::string url(const char* host = "127.0.0.1") const {
    return fmt::format("https://{}:{}/ip?format=text", host, acceptor_.local_endpoint().port());
  }
  // Returns a copy made under the lock, as a connection thread may be writing the request.
  http::request<http::string_body> lastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void serve() {
    for (;;) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_ || ec) return;
      // A thread of its own lets a delayed answer run without holding up accept(). The lambda is
      // mutable because the socket can only be moved out of it.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { answer(std::move(s)); });
    }
  }
  void answer(tcp::socket socket) {
    boost::system::error_code ec;
    net::ssl::stream<tcp::socket> stream(std::move(socket), context_);
    stream.handshake(net::ssl::stream_base::server, ec);
    // A client that rejects the certificate may end the handshake here; the test then checks the
    // client's error, not the server's.
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    {
      // Stored before the reply goes out, so a client that has its answer can count on
      // lastRequest() holding its request.
      std::lock_guard lock(mu_);
      last_ = request;
    }
    std::this_thread::sleep_for(reply_.delay);
    // The 11 means HTTP/1.1. prepare_payload() below sets the length header from the body, so it
    // must follow the body.
    http::response<http::string_body> response{reply_.status, 11};
    response.body() = reply_.body;
    response.prepare_payload();
    // Errors from here on are not checked, since a client past its time limit may already be gone.
    http::write(stream, response, ec);
    stream.shutdown(ec);
  }

  Reply reply_;
  net::io_context ioc_;
  net::ssl::context context_{net::ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  http::request<http::string_body> last_;
};

class GetExternalIPTest : public ::testing::Test {
 protected:
  // Shared by the whole suite, so the openssl script runs once and not for every test.
  static void SetUpTestSuite() { certs_ = new TestCertificates(); }
  static void TearDownTestSuite() { delete certs_; }
  void SetUp() override {
    if (!certs_->ok()) GTEST_SKIP() << "openssl could not make test certificates";
    // The system's trusted roots, as OpenSSL finds them, are the test authority.
    setenv("SSL_CERT_FILE", certs_->path("ca.pem").c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  static TestCertificates* certs_;
};
TestCertificates* GetExternalIPTest::certs_ = nullptr;

TEST_F(GetExternalIPTest, ReadsTheAddressFromTheBodyWhateverTheStatus) {
  struct Case {
    Reply reply;
    const char* address;
  } cases[] = {
      {{http::status::ok, "203.0.113.7\n"}, "203.0.113.7"},
      {{http::status::ok, " \t2001:db8::1  "}, "2001:db8::1"},
      {{http::status::internal_server_error, "198.51.100.4"}, "198.51.100.4"},
  };
  for (const auto& c : cases) {
    LocalServer server(*certs_, c.reply);
    auto ip = GetExternalIP(server.url(), std::chrono::seconds(5));
    ASSERT_TRUE(ip) << ip.error().what();
    EXPECT_EQ(IPToString(*ip), c.address);
    // IPv4 addresses come back in the 16-byte form too, although IPToString prints them dotted.
    EXPECT_EQ(ip->size(), 16u);
  }
}

TEST_F(GetExternalIPTest, SendsOneClosingGetNamedQuorvel) {
  LocalServer server(*certs_, {http::status::ok, "203.0.113.7"});
  ASSERT_TRUE(GetExternalIP(server.url(), std::chrono::seconds(5)));
  auto request = server.lastRequest();
  EXPECT_EQ(request.method(), http::verb::get);
  EXPECT_EQ(request.target(), "/ip?format=text");
  EXPECT_EQ(request[http::field::user_agent], "quorvel");
  EXPECT_EQ(request[http::field::connection], "close");
  EXPECT_EQ(request[http::field::host], server.url().substr(8, server.url().find('/', 8) - 8));
}

// An address followed by other text is refused as well, and the error repeats the body unchanged,
// its own newline included.
TEST_F(GetExternalIPTest, RefusesBodiesThatAreNoAddress) {
  struct Case {
    std::string body;
  } cases[] = {{"<html><body>Service Unavailable</body></html>\n"}, {""}, {"203.0.113.7 x"}};
  for (const auto& c : cases) {
    LocalServer server(*certs_, {http::status::service_unavailable, c.body});
    auto ip = GetExternalIP(server.url(), std::chrono::seconds(5));
    ASSERT_FALSE(ip);
    EXPECT_EQ(ip.error().what(), "[ERROR] returned an invalid IP: " + c.body + "\n");
  }
}

TEST_F(GetExternalIPTest, GivesUpAtTheTimeLimit) {
  // The reply comes after 3000 ms and the limit is 300 ms, so the limit is reached first. The test
  // still lasts about three seconds, because the server's destructor joins the sleeping connection
  // thread.
  LocalServer server(*certs_, {http::status::ok, "203.0.113.7", std::chrono::milliseconds(3000)});
  auto ip = GetExternalIP(server.url(), std::chrono::milliseconds(300));
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().what(), "Get \"" + server.url() + "\": timed out after 300 ms");
}

TEST_F(GetExternalIPTest, RefusesServersTheSystemRootsDoNotVouchFor) {
  LocalServer server(*certs_, {http::status::ok, "203.0.113.7"});
  // The server stays the same and only the trusted root changes, so the new value must take effect
  // on the next call within the same process.
  setenv("SSL_CERT_FILE", certs_->path("stranger.pem").c_str(), 1);
  auto untrusted = GetExternalIP(server.url(), std::chrono::seconds(5));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().what(), HasSubstr("certificate verify failed"));

  // Trusted authority, but the certificate names 127.0.0.1, not localhost.
  setenv("SSL_CERT_FILE", certs_->path("ca.pem").c_str(), 1);
  // The same server and port under another name, so the name check is what fails here.
  auto wrongName = GetExternalIP(server.url("localhost"), std::chrono::seconds(5));
  ASSERT_FALSE(wrongName);
  EXPECT_THAT(wrongName.error().what(), HasSubstr("certificate verify failed"));
}

TEST(GetExternalIP, RefusesUrlsItCannotUse) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"ftp://example.com/", "Get \"ftp://example.com/\": unsupported protocol scheme \"ftp\""},
      {"example.com", "Get \"example.com\": unsupported protocol scheme \"\""},
      {"https:///ip", "Get \"https:///ip\": http: no Host in request URL"},
      {"https://example.com:99999/", "parse \"https://example.com:99999/\": invalid port \":99999\" after host"},
      {"https://exa mple.com/", "parse \"https://exa mple.com/\": invalid character in URL"},
  };
  for (const auto& c : cases) {
    auto ip = GetExternalIP(c.url, std::chrono::seconds(1));
    ASSERT_FALSE(ip) << c.url;
    EXPECT_EQ(ip.error().what(), c.error);
  }
  // Nothing is expected to listen on port 1. The reason comes from the system and may vary, so
  // only the start of the message is compared.
  auto refused = GetExternalIP("http://127.0.0.1:1/", std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().what(), StartsWith("Get \"http://127.0.0.1:1/\": "));
}

}  // namespace
}  // namespace quorvel::util
