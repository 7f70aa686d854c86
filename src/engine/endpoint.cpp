/*
 * Converts UDP endpoints between text, kernel socket addresses and the bytes a cookie is bound to,
 * and compares them. Both ways in, parse and fromSockaddr, pass IPv6 addresses through unmapIpv4,
 * so an IPv4 peer has one form however it arrived. Comparison and the choice of socket rely on
 * that, since both go by family.
 */
#include "engine/detail/endpoint.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>

namespace quorvel::engine {
namespace {

// The engine's IPv6 socket is IPv6-only, so a mapped address has to leave through the IPv4 one.
// The IPv4 address is the last 4 of the 16 bytes, hence the offset 12; it is copied out before the
// IPv6 form is wiped.
void unmapIpv4(Endpoint& endpoint) {
  if (endpoint.family() != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&endpoint.v6.sin6_addr)) return;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = endpoint.v6.sin6_port;
  std::memcpy(&v4.sin_addr, endpoint.v6.sin6_addr.s6_addr + 12, 4);
  std::memset(&endpoint.v6, 0, sizeof(endpoint.v6));
  endpoint.v4 = v4;
}

}  // namespace

// Returns the bytes written, address then port in network byte order: 4 + 2 = 6 for IPv4, 16 + 2 =
// 18 otherwise.
size_t Endpoint::cookieSource(uint8_t out[18]) const {
  if (family() == AF_INET) {
    std::memcpy(out, &v4.sin_addr, 4);
    std::memcpy(out + 4, &v4.sin_port, 2);
    return 6;
  }
  std::memcpy(out, &v6.sin6_addr, 16);
  std::memcpy(out + 16, &v6.sin6_port, 2);
  return 18;
}

// The scope counts because the same link-local address can exist on two interfaces. Two endpoints
// of the same other family, such as unset ones, compare equal.
bool Endpoint::operator==(const Endpoint& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET)
    return v4.sin_port == other.v4.sin_port && v4.sin_addr.s_addr == other.v4.sin_addr.s_addr;
  if (family() == AF_INET6)
    return v6.sin6_port == other.v6.sin6_port && v6.sin6_scope_id == other.v6.sin6_scope_id &&
           std::memcmp(&v6.sin6_addr, &other.v6.sin6_addr, 16) == 0;
  return true;
}

std::string Endpoint::toString() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    // Appended rather than prepended: GCC 12 warns wrongly (-Wrestrict) on "[" + std::string.
    return std::string("[").append(text).append("]:").append(std::to_string(ntohs(v6.sin6_port)));
  }
  return "";
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  // The last colon starts the port, as IPv6 addresses contain colons too: "[::1]:80" gives "[::1]"
  // and 80. Refusing an empty host keeps host.front() below valid.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The number has to fill the whole text, so "80x" fails, and 65536 fails the range check.
  if (error != std::errc() || end != portText.data() + portText.size() || portText.empty() || port > 65535)
    return std::nullopt;

  Endpoint endpoint;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    std::string address(host.substr(1, host.size() - 2));
    // A zone ("%eth0") names the interface of a link-local address.
    uint32_t scope = 0;
    if (size_t percent = address.find('%'); percent != std::string::npos) {
      std::string zone = address.substr(percent + 1);
      scope = if_nametoindex(zone.c_str());
      if (scope == 0) return std::nullopt;
      address.resize(percent);
    }
    endpoint.v6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address.c_str(), &endpoint.v6.sin6_addr) != 1) return std::nullopt;
    endpoint.v6.sin6_port = htons(static_cast<uint16_t>(port));
    endpoint.v6.sin6_scope_id = scope;
    unmapIpv4(endpoint);
    return endpoint;
  }
  std::string address(host);
  endpoint.v4.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &endpoint.v4.sin_addr) != 1) return std::nullopt;
  endpoint.v4.sin_port = htons(static_cast<uint16_t>(port));
  return endpoint;
}

// Another family, or a length too short for the family, yields a default Endpoint.
Endpoint Endpoint::fromSockaddr(const sockaddr* address, socklen_t length) {
  Endpoint endpoint;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    std::memcpy(&endpoint.v4, address, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    std::memcpy(&endpoint.v6, address, sizeof(sockaddr_in6));
    unmapIpv4(endpoint);
  }
  return endpoint;
}

}  // namespace quorvel::engine
