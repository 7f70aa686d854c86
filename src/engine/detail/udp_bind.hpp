#pragma once
// The engine's UDP sockets: one IPv4 and one IPv6-only socket on the same port, bound to the
// wildcard addresses so that every local address, loopback included, reaches the engine.

#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "util/error.hpp"

namespace quorvel::engine {

// Shared by whoever sends or receives: a sender copies the pointer under the device's lock and
// sends after releasing it, and the sockets close when the last copy goes.
struct UdpBind {
  int fd4 = -1;
  int fd6 = -1;
  uint16_t port = 0;
  bool gso = false;  // UDP_SEGMENT works on these sockets
  bool gro = false;  // UDP_GRO is on: received datagrams may be coalesced

  UdpBind() = default;
  UdpBind(const UdpBind&) = delete;
  UdpBind& operator=(const UdpBind&) = delete;
  ~UdpBind();

  // Port 0 picks a free port. Fails with an errno-style code in `error` as well as the text.
  static Result<std::shared_ptr<const UdpBind>> open(uint16_t port, uint32_t fwmark, int& error);
  Status setMark(uint32_t fwmark) const;
  int fdFor(int family) const { return family == AF_INET ? fd4 : fd6; }
};

}  // namespace quorvel::engine
