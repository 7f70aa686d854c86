#pragma once
// A small HTTP(S) client for the system's own outward requests (public address discovery, the
// ACME certificate authority): one request per connection, one overall time limit, https verified
// against the system's trusted roots (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
// are honoured).

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "util/error.hpp"

namespace quorvel::util {

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;

  std::string header(std::string_view name) const;
};

// Sends `request` and reads the whole answer, whatever its status, with one time limit for
// resolving, connecting, TLS, sending and reading. Errors read like Go's client:
// `Get "URL": cause`.
Result<HttpResponse> HttpFetch(const HttpRequest& request, std::chrono::milliseconds timeout);

}  // namespace quorvel::util
