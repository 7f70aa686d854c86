/*
 * Opens an IPv4 and an IPv6 UDP socket on the same port number and finds out which offloads the
 * kernel supports. UdpBind owns each descriptor as soon as open stores it, so an early return or a
 * retry closes it through the destructor. A host without IPv6 leaves fd6 negative, and the later
 * code skips it. The error argument has a meaning only when open fails.
 */
#include "engine/detail/udp_bind.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#ifndef UDP_SEGMENT
// Headers that lack the name get the number the Linux kernel uses for this option.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quorvel::engine {
namespace {

// 7 * 1048576 = 7340032 bytes, asked for in each direction.
constexpr int kSocketBufferSize = 7 << 20;

void tuneBuffers(int fd) {
  // As root the FORCE variants pass the system limits; otherwise take what the limits allow.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBufferSize, sizeof(int)) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof(int));
  // A refused size is not reported: the socket works with a smaller buffer too.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBufferSize, sizeof(int)) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferSize, sizeof(int));
}

// Opens and binds one socket; -1 with errno set on failure.
int openSocket(int family, uint16_t port, uint32_t fwmark) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Without this the IPv6 wildcard address would also cover IPv4, and the bind would clash with
  // the IPv4 socket on the same port.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  // A new socket carries mark 0 already, and setting one needs a privilege; skipping zero lets an
  // unprivileged process open its sockets.
  if (fwmark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &fwmark, sizeof(fwmark)) != 0) {
    // close may overwrite errno, which the caller reads to build its message.
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  tuneBuffers(fd);
  int result;
  if (family == AF_INET) {
    sockaddr_in address{};
    // The address stays zero, which is the wildcard: the socket receives on all local IPv4
    // addresses.
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  if (result != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Asks the kernel, since the port passed to bind may have been 0. Gives 0 when the query fails.
uint16_t boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// The host may have no IPv6 at all; that is no reason to fail.
bool ipv6Missing(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT; }

}  // namespace

Result<std::shared_ptr<const UdpBind>> UdpBind::open(uint16_t port, uint32_t fwmark, int& error) {
  // With port 0 the kernel picks the IPv4 port, and IPv6 must get the same one; another program
  // may hold it on IPv6, so try a few times.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto made = std::make_shared<UdpBind>();
    UdpBind& bind = *made;
    bind.fd4 = openSocket(AF_INET, port, fwmark);
    if (bind.fd4 < 0) {
      error = errno;
      return std::unexpected(Error("failed to bind UDP port " + std::to_string(port) + ": " + std::strerror(error)));
    }
    bind.port = boundPort(bind.fd4);
    bind.fd6 = openSocket(AF_INET6, bind.port, fwmark);
    // errno is still the one openSocket left. For a missing IPv6 the bind goes on with IPv4 alone.
    if (bind.fd6 < 0 && !ipv6Missing(errno)) {
      error = errno;
      // The retry drops this UdpBind, which closes its IPv4 socket, and the kernel picks again. A
      // port named by the caller would meet the same conflict, so that fails at once.
      if (port == 0 && error == EADDRINUSE) continue;
      return std::unexpected(Error("failed to bind UDP port " + std::to_string(port) + ": " + std::strerror(error)));
    }
    int one = 1;
    int segment = 0;
    socklen_t segmentLength = sizeof(segment);
    // Only a probe: the call succeeds when the kernel knows the option, and the value read is not
    // used.
    bind.gso = ::getsockopt(bind.fd4, IPPROTO_UDP, UDP_SEGMENT, &segment, &segmentLength) == 0;
    // Reported only when each open socket took the option; without an IPv6 socket the IPv4 result
    // decides.
    bind.gro = ::setsockopt(bind.fd4, IPPROTO_UDP, UDP_GRO, &one, sizeof(one)) == 0 &&
               (bind.fd6 < 0 || ::setsockopt(bind.fd6, IPPROTO_UDP, UDP_GRO, &one, sizeof(one)) == 0);
    return made;
  }
  error = EADDRINUSE;
  return std::unexpected(Error("failed to find a free UDP port"));
}

// Unlike in openSocket, zero is passed on here, because it has to clear a mark set earlier.
Status UdpBind::setMark(uint32_t fwmark) const {
  for (int fd : {fd4, fd6})
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &fwmark, sizeof(fwmark)) != 0)
      return std::unexpected(Error(std::string("failed to set fwmark: ") + std::strerror(errno)));
  return {};
}

UdpBind::~UdpBind() {
  if (fd4 >= 0) ::close(fd4);
  if (fd6 >= 0) ::close(fd6);
}

}  // namespace quorvel::engine
