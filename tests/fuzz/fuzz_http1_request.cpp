// libFuzzer harness: HTTP/1.1 requests as the server reads them from a connection, one after
// another with the server's header and body limits, each target split into path and query.
#include <cstddef>
#include <cstdint>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/http1_connection.hpp"
#include "http/url.hpp"

namespace beast = boost::beast;
using namespace quorvel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ConnectionLimits limits;
  boost::asio::const_buffer rest(data, size);
  while (rest.size() > 0) {
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser.body_limit(limits.bodyBytes);
    parser.eager(true);
    beast::error_code error;
    while (rest.size() > 0 && !parser.is_done()) {
      size_t used = parser.put(rest, error);
      rest += used;
      if (error || used == 0) break;
    }
    if (!parser.is_done()) {
      // The peer would have ended the connection here: what is buffered is all it sent.
      if (!error) parser.put_eof(error);
      if (!parser.is_done()) return 0;
    }
    auto message = parser.release();
    Request request;
    request.method = message.method();
    if (!splitRequestTarget({message.target().data(), message.target().size()}, request)) continue;
    (void)request.hasQueryParameter("download");
    (void)decodeQueryComponent(request.query);
  }
  return 0;
}
