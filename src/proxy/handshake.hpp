#pragma once
// The WebSocket opening handshake (RFC 6455 section 4.2) of the relay, as a pure check of the
// request's header: which status it gets and which sub-protocol the answer names.

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quorvel::proxy {

// The only path the relay serves.
inline constexpr std::string_view kRelayPath = "/quorvel";

using RequestHeader = boost::beast::http::request_header<>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct HandshakeVerdict {
  boost::beast::http::status status = boost::beast::http::status::bad_request;
  std::string subprotocol;  // echoed in the answer when the client offered one

  bool accepted() const { return status == boost::beast::http::status::switching_protocols; }
};

HandshakeVerdict checkHandshake(const RequestHeader& request);

// The answer to `request`: the switching-protocols answer, or the refusal the verdict names.
Response handshakeResponse(const RequestHeader& request, const HandshakeVerdict& verdict);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string acceptKey(std::string_view key);

}  // namespace quorvel::proxy
