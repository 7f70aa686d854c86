/*
 * Splits at the last colon, then checks the host for brackets and stray colons, so an IPv6 host
 * passes only inside brackets. Neither the host nor the port is checked further.
 */
#include "proxy/address.hpp"

namespace quorvel::proxy {

Result<HostPort> splitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("address {}: missing port in address", address);
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("address {}: missing ']' in address", address);
    // "[::1]:80" gives the host "[::1]", five characters, cut here to "::1".
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return fail("address {}: unexpected bracket in address", address);
  } else if (host.find(':') != std::string_view::npos) {
    // "::1" lands here, split into ":" and "1".
    return fail("address {}: too many colons in address", address);
  }
  if (port.empty()) return fail("address {}: missing port in address", address);
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace quorvel::proxy
