/*
 * Performs one HTTP or HTTPS request per call and blocks the caller, although it is built on
 * Asio's asynchronous operations. HttpFetch splits the URL into a Url, then an Exchange resolves
 * the name, connects, does the TLS handshake for https, and sends and reads the message. Each
 * network step starts an operation whose handler stores its error code in a local, runs the
 * io_context until no work is left, and then looks at that code. The steps share one deadline
 * fixed when the Exchange is built, so time spent early is taken from the later steps.
 */
#include "util/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cctype>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/x509v3.h>

#include "util/ip.hpp"
#include "util/sockets.hpp"

namespace quorvel::util {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Covers the whole walk through a host's addresses, not each address; the overall deadline applies
// when it comes first.
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 30;
// 1 MiB. A longer response body makes the read fail instead of growing the string further.
constexpr std::size_t kBodyLimit = 1 << 20;

// "Get", "Post", ...: the method as Go's client names it in its errors.
std::string methodWord(http::verb method) {
  std::string word(http::to_string(method));
  for (std::size_t i = 1; i < word.size(); ++i)
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  return word;
}

// A URL cut up by use: host and port go to the resolver, hostHeader is the authority as written,
// with brackets and port, and target goes on the request line.
struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
};

Result<Url> parseUrl(std::string_view text, std::string_view method) {
  auto invalid = [&](std::string_view why) { return fail("parse \"{}\": {}", text, why); };
  // Refused before anything is split, so that no space or line break from the URL ends up in the
  // request line or the Host header. Bytes from 0x80 up pass unchanged.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return invalid("invalid character in URL");

  Url url;
  auto schemeEnd = text.find("://");
  // Without "://" the scheme is empty and is refused below, so schemeEnd + 3 is computed only from
  // a real position.
  std::string scheme(schemeEnd == std::string_view::npos ? "" : text.substr(0, schemeEnd));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return fail("{} \"{}\": unsupported protocol scheme \"{}\"", method, text, scheme);
  url.tls = scheme == "https";

  std::string_view rest = text.substr(schemeEnd + 3);
  // The fragment goes first, so that a '/' or '?' after the '#' is not taken for the end of the
  // authority.
  rest = rest.substr(0, rest.find('#'));
  auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return invalid("user information is not supported");

  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return invalid("invalid port after host");
    port = after.empty() ? "" : after.substr(1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The last colon starts the port here, so an IPv6 address must be in brackets to be read as a
    // host.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("{} \"{}\": http: no Host in request URL", method, text);
  // An empty port, as in "host:", is accepted and gets the scheme's default below.
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      // The range is checked after each digit, so value stays at or below 655359 and cannot
      // overflow, however long the port is.
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535)
        return invalid(fmt::format("invalid port \":{}\" after host", port));
    }
  }
  url.host = host;
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
  url.hostHeader = authority;
  url.target = target.empty() ? "/" : target.starts_with('?') ? "/" + std::string(target) : std::string(target);
  return url;
}

// Drives one request on its own io_context, so each call has its own client and its own limit.
class Exchange {
 public:
  // The time limit starts running here, not in Run.
  Exchange(const Url& url, const HttpRequest& request, std::string_view method,
           std::chrono::milliseconds timeout)
      : url_(url), request_(request), method_(method), timeout_(timeout),
        deadline_(Clock::now() + timeout) {}

  Result<HttpResponse> Run() {
    auto endpoints = resolve();
    if (!endpoints) return fail(endpoints.error());
    beast::tcp_stream stream(ioc_);
    if (auto status = connect(stream, *endpoints); !status) return fail(status.error());
    if (!url_.tls) return exchange(stream);

    net::ssl::context context(net::ssl::context::tls_client);
    context.set_default_verify_paths();
    // The handshake then fails unless the server's chain leads to a root from the default paths.
    // Whether the certificate belongs to this host is set up separately in verifyPeerName.
    context.set_verify_mode(net::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), context);
    // Must come before the handshake, which sends the server name and checks the certificate
    // against the expected one.
    if (auto status = verifyPeerName(secure.native_handle()); !status) return fail(status.error());
    // Replaces the limit left by connect, which may be the earlier kConnectLimit.
    secure.next_layer().expires_at(deadline_);
    beast::error_code ec;
    secure.async_handshake(net::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
    if (auto status = finish(ec); !status) return fail(status.error());
    return exchange(secure);
  }

 private:
  std::unexpected<Error> transferError(const beast::error_code& ec) const {
    // operation_aborted counts as a timeout because the timer in resolve cancels the resolver,
    // whose handler then receives this code.
    if (ec == beast::error::timeout || ec == net::error::operation_aborted)
      return fail("{} \"{}\": timed out after {} ms", method_, request_.url, timeout_.count());
    return fail("{} \"{}\": {}", method_, request_.url, ec.message());
  }

  // Takes ec by reference because the handler fills it only during run().
  Status finish(beast::error_code& ec) {
    // A context that ran out of work stays stopped. Without restart() the next run() would return
    // at once with ec still clear, which would look like success.
    ioc_.restart();
    ioc_.run();
    if (ec) return transferError(ec);
    return {};
  }

  Result<tcp::resolver::results_type> resolve() {
    tcp::resolver resolver(ioc_);
    // The resolver has no expiry of its own, so a timer runs beside it and whichever ends first
    // cancels the other. A cancelled wait reports an error, which its handler ignores.
    net::steady_timer limit(ioc_, deadline_);
    limit.async_wait([&](beast::error_code e) {
      if (!e) resolver.cancel();
    });
    beast::error_code ec;
    tcp::resolver::results_type results;
    resolver.async_resolve(url_.host, url_.port, [&](beast::error_code e, tcp::resolver::results_type r) {
      ec = e;
      results = std::move(r);
      // Otherwise run() would keep waiting for the timer until the deadline, even after a quick
      // answer.
      limit.cancel();
    });
    if (auto status = finish(ec); !status) return fail(status.error());
    return results;
  }

  // Tries the addresses in turn, each on a socket of our own opening: Asio's would lack
  // close-on-exec.
  Status connect(beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints) {
    stream.expires_at(std::min(deadline_, Clock::now() + kConnectLimit));
    // Stays in place when there is no address to try, so that an empty list is an error.
    beast::error_code ec = net::error::host_not_found;
    for (const auto& entry : endpoints) {
      beast::error_code ignored;
      // Drops the socket of the previous failed try; on the first pass there is nothing to close.
      stream.socket().close(ignored);
      ec = OpenCloseOnExec(stream.socket(), entry.endpoint().protocol());
      if (ec) continue;
      stream.async_connect(entry.endpoint(), [&](beast::error_code e) { ec = e; });
      // Does the work of finish by hand, since one failed address is not yet a failure of the
      // request.
      ioc_.restart();
      ioc_.run();
      // The expiry is set once for all addresses, so after a timeout the next one would have no
      // time left. Other errors move on to the next address.
      if (!ec || ec == beast::error::timeout) break;
    }
    if (ec) return transferError(ec);
    // Probes start after 30 idle seconds and repeat every 30. The results are ignored: the request
    // can go on without keep-alive.
    int fd = stream.socket().native_handle();
    int on = 1, seconds = kKeepAliveSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    return {};
  }

  Status verifyPeerName(SSL* ssl) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address literal is matched against the certificate's IP entries and sends no server name,
    // because that TLS extension carries host names only.
    if (ParseIP(url_.host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str()) != 1)
        return fail("{} \"{}\": cannot verify address {}", method_, request_.url, url_.host);
      return {};
    }
    // A wildcard must fill a whole label: *.example.org can match, w*.example.org cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), url_.host.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, url_.host.c_str()) != 1)
      return fail("{} \"{}\": cannot verify host {}", method_, request_.url, url_.host);
    return {};
  }

  // Works on the plain tcp_stream and on the TLS stream alike; get_lowest_layer finds the
  // tcp_stream that holds the timer in both.
  template <class Stream>
  Result<HttpResponse> exchange(Stream& stream) {
    http::request<http::string_body> message{request_.method, url_.target, 11};
    message.set(http::field::host, url_.hostHeader);
    message.set(http::field::user_agent, "quorvel");
    message.set(http::field::connection, "close");
    // set replaces a field of the same name, so the caller's headers override the three above, and
    // of a repeated name the last value stays.
    for (const auto& [name, value] : request_.headers) message.set(name, value);
    message.body() = request_.body;
    // Adds Content-Length. An empty POST or PUT announces a length of 0, while other requests
    // without a body go out without the field.
    if (!request_.body.empty() || request_.method == http::verb::post ||
        request_.method == http::verb::put)
      message.prepare_payload();

    beast::error_code ec;
    // Holds for the write and for the read that follows.
    beast::get_lowest_layer(stream).expires_at(deadline_);
    http::async_write(stream, message, [&](beast::error_code e, std::size_t) { ec = e; });
    if (auto status = finish(ec); !status) return fail(status.error());

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    // A HEAD answer announces a length but carries no body.
    parser.skip(request_.method == http::verb::head);
    http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
    if (auto status = finish(ec); !status) return fail(status.error());
    auto reply = parser.release();
    HttpResponse response;
    response.status = reply.result_int();
    response.body = std::move(reply.body());
    response.headers = std::move(static_cast<http::fields&>(reply.base()));
    return response;
  }

  const Url& url_;
  const HttpRequest& request_;
  std::string method_;
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_;
  net::io_context ioc_;
};

}  // namespace

// Names match without regard to case. A missing field and an empty one both give an empty string.
std::string HttpResponse::header(std::string_view name) const {
  auto found = headers.find(beast::string_view(name.data(), name.size()));
  if (found == headers.end()) return {};
  return std::string(found->value());
}

Result<HttpResponse> HttpFetch(const HttpRequest& request, std::chrono::milliseconds timeout) {
  std::string method = methodWord(request.method);
  auto url = parseUrl(request.url, method);
  if (!url) return fail(url.error());
  // The Exchange keeps references to *url and request; both outlive this temporary, which lasts
  // until Run has returned.
  return Exchange(*url, request, method, timeout).Run();
}

}  // namespace quorvel::util
