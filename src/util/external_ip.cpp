#include "util/external_ip.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/x509v3.h>

namespace quorvel::util {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 30;
constexpr std::size_t kBodyLimit = 1 << 20;

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
};

Result<Url> parseUrl(std::string_view text) {
  auto invalid = [&](std::string_view why) { return fail("parse \"{}\": {}", text, why); };
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return invalid("invalid character in URL");

  Url url;
  auto schemeEnd = text.find("://");
  std::string scheme(schemeEnd == std::string_view::npos ? "" : text.substr(0, schemeEnd));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return fail("Get \"{}\": unsupported protocol scheme \"{}\"", text, scheme);
  url.tls = scheme == "https";

  std::string_view rest = text.substr(schemeEnd + 3);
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
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("Get \"{}\": http: no Host in request URL", text);
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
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

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Drives one request on its own io_context, so each call has its own client and its own limit.
class Exchange {
 public:
  Exchange(const Url& url, std::string_view text, std::chrono::milliseconds timeout)
      : url_(url), text_(text), timeout_(timeout), deadline_(Clock::now() + timeout) {}

  Result<std::string> Run() {
    auto endpoints = resolve();
    if (!endpoints) return fail(endpoints.error());
    beast::tcp_stream stream(ioc_);
    if (auto status = connect(stream, *endpoints); !status) return fail(status.error());
    if (!url_.tls) return exchange(stream);

    net::ssl::context context(net::ssl::context::tls_client);
    context.set_default_verify_paths();
    context.set_verify_mode(net::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), context);
    if (auto status = verifyPeerName(secure.native_handle()); !status) return fail(status.error());
    expireAtDeadline(secure.next_layer());
    beast::error_code ec;
    secure.async_handshake(net::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
    if (auto status = finish(ec); !status) return fail(status.error());
    return exchange(secure);
  }

 private:
  std::unexpected<Error> transferError(const beast::error_code& ec) const {
    if (ec == beast::error::timeout || ec == net::error::operation_aborted)
      return fail("Get \"{}\": timed out after {} ms", text_, timeout_.count());
    return fail("Get \"{}\": {}", text_, ec.message());
  }

  Status finish(beast::error_code& ec) {
    ioc_.restart();
    ioc_.run();
    if (ec) return transferError(ec);
    return {};
  }

  void expireAtDeadline(beast::tcp_stream& stream) { stream.expires_at(deadline_); }

  Result<tcp::resolver::results_type> resolve() {
    tcp::resolver resolver(ioc_);
    net::steady_timer limit(ioc_, deadline_);
    limit.async_wait([&](beast::error_code e) {
      if (!e) resolver.cancel();
    });
    beast::error_code ec;
    tcp::resolver::results_type results;
    resolver.async_resolve(url_.host, url_.port, [&](beast::error_code e, tcp::resolver::results_type r) {
      ec = e;
      results = std::move(r);
      limit.cancel();
    });
    if (auto status = finish(ec); !status) return fail(status.error());
    return results;
  }

  Status connect(beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints) {
    stream.expires_at(std::min(deadline_, Clock::now() + kConnectLimit));
    beast::error_code ec;
    stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
    if (auto status = finish(ec); !status) return status;
    int fd = stream.socket().native_handle();
    int on = 1, seconds = kKeepAliveSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    return {};
  }

  Status verifyPeerName(SSL* ssl) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (ParseIP(url_.host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str()) != 1)
        return fail("Get \"{}\": cannot verify address {}", text_, url_.host);
      return {};
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), url_.host.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, url_.host.c_str()) != 1)
      return fail("Get \"{}\": cannot verify host {}", text_, url_.host);
    return {};
  }

  template <class Stream>
  Result<std::string> exchange(Stream& stream) {
    http::request<http::empty_body> request{http::verb::get, url_.target, 11};
    request.set(http::field::host, url_.hostHeader);
    request.set(http::field::user_agent, "quorvel");
    request.set(http::field::connection, "close");

    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_at(deadline_);
    http::async_write(stream, request, [&](beast::error_code e, std::size_t) { ec = e; });
    if (auto status = finish(ec); !status) return fail(status.error());

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
    if (auto status = finish(ec); !status) return fail(status.error());
    return std::move(parser.release().body());
  }

  const Url& url_;
  std::string_view text_;
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_;
  net::io_context ioc_;
};

}  // namespace

Result<IP> GetExternalIP(std::string_view text, std::chrono::milliseconds timeout) {
  auto url = parseUrl(text);
  if (!url) return fail(url.error());
  auto body = Exchange(*url, text, timeout).Run();
  if (!body) return fail(body.error());
  auto ip = ParseIP(trimSpace(*body));
  if (!ip) return fail("[ERROR] returned an invalid IP: {}\n", *body);
  return *ip;
}

}  // namespace quorvel::util
