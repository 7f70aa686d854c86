// libFuzzer harness: the relay's WebSocket opening handshake: the request header as the relay
// reads it, its verdict, and the answer built from both.
#include <cstddef>
#include <cstdint>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "proxy/handshake.hpp"

namespace http = boost::beast::http;
using namespace quorvel::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  boost::beast::error_code error;
  parser.put(boost::asio::const_buffer(data, size), error);
  if (error || !parser.is_header_done()) return 0;
  HandshakeVerdict verdict = checkHandshake(parser.get());
  Response answer = handshakeResponse(parser.get(), verdict);
  if (verdict.accepted() != (answer.result() == http::status::switching_protocols)) __builtin_trap();
  return 0;
}
