#pragma once
// An HTTP server on one TCP port: HTTP/1.1, and with TLS also HTTP/2 by ALPN, every request
// handed to one responder. The server owns the connections, their limits and time limits, and
// the certificate of its TLS port.

#include <cstdint>
#include <optional>
#include <string>

#include "http/exchange.hpp"
#include "http/http1_connection.hpp"
#include "util/connection_limiter.hpp"
#include "util/error.hpp"

namespace quorvel::http {

struct ServerOptions {
  int64_t port = 0;
  // With a certificate host, the port speaks TLS only, with a certificate for that host obtained
  // from the ACME authority and kept in certificateCache.
  struct Acme {
    std::string host;
    std::string certificateCache;
  };
  std::optional<Acme> acme;
  ConnectionLimits limits;
  // The port's part of the process's file descriptors.
  util::DescriptorShare descriptors;
};

// Serves on 0.0.0.0:options.port until the listener fails; returns only with that error.
// Prints "⇨ http server started on ADDRESS" once the listener is open, or "⇨ https server started
// on ADDRESS" with TLS. `respond` must outlive the server.
Status Serve(const ServerOptions& options, const Responder& respond);

}  // namespace quorvel::http
