/*
 * Converts networks and endpoints between text and raw address bytes; inet_pton and inet_ntop do
 * the address part, the code here the separators, prefix lengths and ports. Both formatters go
 * through the canonical functions first, so an IPv4-mapped address prints as plain IPv4. The
 * parsers answer a bad text with an error that quotes all of it.
 */
#include "wgctl/address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace quorvel::wgctl {

namespace {

// Parses a decimal number in [0, limit] that fills the whole text.
template <class T>
std::optional<T> parseDecimal(std::string_view text, T limit) {
  T value{};
  const auto* end = text.data() + text.size();
  auto [next, error] = std::from_chars(text.data(), end, value);
  // `next != end` refuses trailing characters such as "32x"; a number too large for T comes back
  // as an error from from_chars, before the limit is looked at.
  if (text.empty() || error != std::errc() || next != end || value > limit) return std::nullopt;
  return value;
}

std::optional<util::IP> parseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view into a longer text is not.
  const std::string host(text);
  uint8_t bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return util::IP(bytes, bytes + 4);
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) return util::IP(bytes, bytes + 16);
  return std::nullopt;
}

std::string formatAddress(const util::IP& address) {
  // Stays empty for an address of neither 4 nor 16 bytes.
  char text[INET6_ADDRSTRLEN] = "";
  if (address.size() == 4) inet_ntop(AF_INET, address.data(), text, sizeof text);
  if (address.size() == 16) inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return text;
}

}  // namespace

IpNetwork canonicalNetwork(const IpNetwork& network) {
  // A prefix above 32 cannot apply to 4 bytes, so a mapped address with /128 keeps its 16-byte
  // form.
  if (network.address.size() == 16 && util::IsIPv4(network.address) && network.prefixLength <= 32) {
    return {util::To4(network.address), network.prefixLength};
  }
  return network;
}

Endpoint canonicalEndpoint(const Endpoint& endpoint) {
  if (endpoint.address.size() == 16 && util::IsIPv4(endpoint.address)) {
    return {util::To4(endpoint.address), endpoint.port};
  }
  return endpoint;
}

Result<IpNetwork> parseNetwork(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail("invalid network \"{}\"", text);
  auto address = parseAddress(text.substr(0, slash));
  if (!address) return fail("invalid network \"{}\"", text);
  const uint8_t maximum = address->size() == 4 ? 32 : 128;
  auto length = parseDecimal<unsigned>(text.substr(slash + 1), maximum);
  if (!length) return fail("invalid network \"{}\"", text);
  return IpNetwork{std::move(*address), static_cast<uint8_t>(*length)};
}

std::string formatNetwork(const IpNetwork& network) {
  const IpNetwork canonical = canonicalNetwork(network);
  return fmt::format("{}/{}", formatAddress(canonical.address), canonical.prefixLength);
}

Result<Endpoint> parseEndpoint(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return fail("invalid endpoint \"{}\"", text);
    // For "[fd00::2]:51820" `close` is 8, which gives the host "fd00::2" and the port "51820".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // inet_pton takes no zone; without a '%' the whole host is kept.
    host = host.substr(0, host.find('%'));
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid endpoint \"{}\"", text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto address = parseAddress(host);
  auto number = parseDecimal<uint16_t>(port, 65535);
  // An unbracketed IPv6 address would leave its own colons in the host part.
  if (!address || !number || (address->size() == 16 && !text.starts_with('['))) {
    return fail("invalid endpoint \"{}\"", text);
  }
  return Endpoint{std::move(*address), *number};
}

std::string formatEndpoint(const Endpoint& endpoint) {
  const Endpoint canonical = canonicalEndpoint(endpoint);
  if (canonical.address.size() == 16) {
    return fmt::format("[{}]:{}", formatAddress(canonical.address), canonical.port);
  }
  return fmt::format("{}:{}", formatAddress(canonical.address), canonical.port);
}

}  // namespace quorvel::wgctl
