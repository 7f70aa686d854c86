#pragma once
// HTTP/1.1 over one connection, plain TCP or TLS: reads requests one after another, hands each to
// the application and writes its answer. Limits keep a slow or hostile client from holding the
// server: the header and body sizes are capped, and a request must arrive in full (and an idle
// connection be used) within the read time limit.

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "web/app.hpp"

namespace quorvel::web {

struct ConnectionLimits {
  size_t headerBytes = 16 * 1024;
  size_t bodyBytes = 1024 * 1024;
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{60};
};

// Stream is boost::asio::ip::tcp::socket or boost::asio::ssl::stream of one (TLS already
// negotiated). Its executor should be a strand: the connection's time limit closes the socket from
// a timer handler.
template <class Stream>
void startHttp1Connection(Stream stream, const App& app, const ConnectionLimits& limits);

extern template void startHttp1Connection(boost::asio::ip::tcp::socket, const App&,
                                          const ConnectionLimits&);
extern template void startHttp1Connection(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>, const App&, const ConnectionLimits&);

}  // namespace quorvel::web
