#pragma once
// HTTP/2 over one established connection (plain TCP with prior knowledge, or TLS after ALPN
// chose "h2"). Each stream's request is handled on the server's thread pool, so a handler that
// waits (on the interface lock, say) holds up neither the other streams nor the connection; the
// protocol state itself is only touched from the connection's strand.
//
// Time limits as for HTTP/1.1, per stream: a request must arrive in full within the read time
// limit, its answer come from the application within the answer time limit and reach the peer
// within the write time limit, or the stream is reset. A connection without streams is closed
// after the read time limit, and one whose answers make no progress at all (a peer that stops
// reading) after the write time limit.

#include "http/http1_connection.hpp"

namespace quorvel::http {

template <class Stream>
void startHttp2Connection(Stream stream, const Responder& respond, const ConnectionLimits& limits,
                          util::ConnectionLimiter::Ticket place);

}  // namespace quorvel::http
