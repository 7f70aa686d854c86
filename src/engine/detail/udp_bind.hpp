#pragma once
// The engine's UDP sockets: one IPv4 and one IPv6-only socket on the same port, bound to the
// wildcard addresses so that every local address, loopback included, reaches the engine.

#include <cstdint>

#include "util/error.hpp"

namespace quorvel::engine {

struct UdpBind {
  int fd4 = -1;
  int fd6 = -1;
  uint16_t port = 0;
  bool gso = false;  // UDP_SEGMENT works on these sockets
  bool gro = false;  // UDP_GRO is on: received datagrams may be coalesced

  // Port 0 picks a free port. Fails with an errno-style code in `error` as well as the text.
  static Result<UdpBind> open(uint16_t port, uint32_t fwmark, int& error);
  Status setMark(uint32_t fwmark) const;
  void close();
};

}  // namespace quorvel::engine
