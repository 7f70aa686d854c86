#pragma once
// What a TLS ClientHello asks for before any certificate is chosen: the server name (SNI) and the
// offered application protocols (ALPN). The listener peeks at the first bytes of a connection,
// learns these, obtains the certificate they call for and only then runs the real handshake.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quorvel::acme {

struct ClientHello {
  std::string serverName;              // empty when the client sent none
  std::vector<std::string> protocols;  // in the client's order; empty when it offered none
};

// OpenSSL parses `bytes` (the start of the connection as received so far). No value: the
// ClientHello is not complete yet. An error: these bytes are not a TLS ClientHello.
Result<std::optional<ClientHello>> InspectClientHello(std::string_view bytes);

}  // namespace quorvel::acme
