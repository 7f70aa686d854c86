#pragma once
// A peer's UDP address, IPv4 or IPv6, as the socket calls want it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::engine {

struct Endpoint {
  union {
    sockaddr address;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  Endpoint() { std::memset(&v6, 0, sizeof(v6)); }

  int family() const { return address.sa_family; }
  bool valid() const { return family() == AF_INET || family() == AF_INET6; }
  socklen_t length() const { return family() == AF_INET ? sizeof(v4) : sizeof(v6); }
  // Address bytes followed by the port (network order): the input of cookies.
  size_t cookieSource(uint8_t out[18]) const;
  bool operator==(const Endpoint& other) const;

  // "1.2.3.4:51820" or "[2001:db8::1]:51820".
  std::string toString() const;
  // The inverse of toString; IPv4-mapped IPv6 addresses become IPv4.
  static std::optional<Endpoint> parse(std::string_view text);
  // From a received datagram's source; IPv4-mapped IPv6 addresses become IPv4.
  static Endpoint fromSockaddr(const sockaddr* address, socklen_t length);
};

}  // namespace quorvel::engine
