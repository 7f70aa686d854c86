#pragma once
// HTTP/1.1 over one connection, plain TCP or TLS: reads requests one after another, hands each to
// the application and writes its answer. Limits keep a slow or hostile client from holding the
// server: the header and body sizes are capped (a body announced larger than the cap is refused
// before any of it is read), every phase has a time limit (the request, idle time before it
// included; the application's answer; the writing of that answer to the peer), and the
// connection holds a place under the port's connection caps until it ends.

#include <chrono>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http/exchange.hpp"
#include "util/connection_limiter.hpp"

namespace quorvel::http {

struct ConnectionLimits {
  size_t headerBytes = 16 * 1024;
  // Requests carry small bodies, except those that allowsLargeBody admits.
  size_t bodyBytes = 16 * 1024;
  size_t largeBodyBytes = 16 * 1024 * 1024;
  // Judges a request by its head (method, path, headers; no body yet). Unset: none is admitted.
  std::function<bool(const Request& head)> allowsLargeBody;
  std::chrono::seconds readTimeout{30};
  // How long the application may take to answer (a handler stuck behind a lock): then the
  // connection is dropped.
  std::chrono::seconds answerTimeout{60};
  std::chrono::seconds writeTimeout{60};
  // HTTP/2: the bytes of answers not yet sent on one connection before further requests wait.
  size_t http2QueuedAnswerBytes = 1024 * 1024;
};

// The request line's target split into the decoded path and the raw query; false when it is not
// an origin-form or absolute-form target or its path has a malformed escape.
bool splitRequestTarget(std::string_view target, Request& request);

// Stream is boost::asio::ip::tcp::socket or boost::asio::ssl::stream of one (TLS already
// negotiated). Its executor should be a strand: the connection's time limit closes the socket from
// a timer handler.
template <class Stream>
void startHttp1Connection(Stream stream, const Responder& respond, const ConnectionLimits& limits,
                          util::ConnectionLimiter::Ticket place);

extern template void startHttp1Connection(boost::asio::ip::tcp::socket, const Responder&,
                                          const ConnectionLimits&, util::ConnectionLimiter::Ticket);
extern template void startHttp1Connection(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>,
                                          const Responder&, const ConnectionLimits&,
                                          util::ConnectionLimiter::Ticket);

}  // namespace quorvel::http
