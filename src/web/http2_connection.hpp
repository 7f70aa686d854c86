#pragma once
// HTTP/2 over one established connection (plain TCP with prior knowledge, or TLS after ALPN
// chose "h2"). Each stream's request is handled on the server's thread pool, so a handler that
// waits (on the interface lock, say) holds up neither the other streams nor the connection; the
// protocol state itself is only touched from the connection's strand.
//
// Time limits as for HTTP/1.1: a request must arrive in full within the read time limit (the
// stream is reset otherwise), a connection without streams is closed after the same time, and
// one whose answers make no progress (a peer that stops reading or never opens its flow-control
// window) is cut off after the write time limit.

#include "web/app.hpp"
#include "web/http1_connection.hpp"

namespace quorvel::web {

template <class Stream>
void startHttp2Connection(Stream stream, const App& app, const ConnectionLimits& limits);

}  // namespace quorvel::web
