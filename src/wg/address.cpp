/*
 * Parses and prints addresses with their networks and decides which ones a client may take.
 * parseCIDR does the groundwork, giving the address and its masked network, and the two server
 * parsers add their own limits to its result. clientAddressRefusal then judges a client's address
 * against that server network. Nothing here keeps state, and refusals come back as text.
 */
#include "wg/address.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace quorvel::wg {
namespace {

util::IP networkOf(const util::IP& ip, int prefixLength) {
  util::IP network = ip;
  for (size_t i = 0; i < network.size(); ++i) {
    // How many of the prefix's bits fall in this byte: a /15 gives 8, 7, 0, 0.
    int bitsHere = std::clamp(prefixLength - static_cast<int>(i) * 8, 0, 8);
    network[i] &= static_cast<uint8_t>(0xFF00 >> bitsHere);
  }
  return network;
}

// The last address of an IPv4 network: every host bit set.
util::IP broadcastOf(const IPNet& network) {
  util::IP last = network.IP;
  for (size_t i = 0; i < last.size(); ++i) {
    int bitsHere = std::clamp(network.PrefixLength - static_cast<int>(i) * 8, 0, 8);
    last[i] |= static_cast<uint8_t>(0xFF >> bitsHere);
  }
  return last;
}

}  // namespace

bool IPNet::Contains(const util::IP& ip) const {
  util::IP candidate = IP.size() == 4 ? util::To4(ip) : ip;
  // Masking and comparing make sense only at equal length, so an address of the other family stops
  // here.
  if (candidate.size() != IP.size()) return false;
  return networkOf(candidate, PrefixLength) == IP;
}

std::string IPNet::String() const {
  return util::IPToString(IP) + "/" + std::to_string(PrefixLength);
}

Result<CIDR> parseCIDR(std::string_view text) {
  auto invalid = [&] { return fail("invalid CIDR address: {}", text); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string_view addressText = text.substr(0, slash);
  std::string_view prefixText = text.substr(slash + 1);
  auto ip = util::ParseIP(addressText);
  if (!ip) return invalid();
  // The family is that of the text: "::ffff:10.0.0.1/120" is an IPv6 network.
  bool v4 = addressText.find(':') == std::string_view::npos;
  int bits = v4 ? 32 : 128;
  int prefix = -1;
  auto [end, ec] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
  // from_chars accepts a minus sign and stops quietly at the first odd character, so "-1" and
  // "24x" need the checks on range and end.
  if (prefixText.empty() || prefixText.size() > 3 || ec != std::errc() ||
      end != prefixText.data() + prefixText.size() || prefix < 0 || prefix > bits) {
    return invalid();
  }
  // The network must be in the short form for IPv4, since a prefix of up to 32 counts from the
  // first of four bytes; the address itself is returned as parsed.
  util::IP familyForm = v4 ? util::To4(*ip) : *ip;
  return CIDR{*ip, IPNet{networkOf(familyForm, prefix), prefix}};
}

std::string WgAddress::String() const {
  return util::IPToString(IP) + "/" + std::to_string(Network.PrefixLength);
}

Result<WgAddress> parseAddress(std::string_view text) {
  auto cidr = parseCIDR(text);
  if (!cidr) return fail(cidr.error());
  std::string addressText = util::IPToString(cidr->IP);
  if (addressText.ends_with(".0") || addressText.ends_with(".255")) {
    return fail("{} must be a ip address", addressText);
  }
  return WgAddress{cidr->IP, cidr->Network};
}

Result<WgAddress> parseAddress6(std::string_view text) {
  auto cidr = parseCIDR(text);
  if (!cidr) return fail(cidr.error());
  if (cidr->Network.IP.size() != 16 || util::IsIPv4(cidr->IP)) {
    return fail("{} must be an IPv6 address", text);
  }
  return WgAddress{cidr->IP, cidr->Network};
}

Result<util::IP> parseClientIPv4(std::string_view text) {
  auto ip = text.find(':') == std::string_view::npos ? util::ParseIP(text) : std::nullopt;
  if (!ip) return fail("Address must be an IPv4 address");
  return *ip;
}

Result<util::IP> parseClientIPv6(std::string_view text) {
  auto ip = util::ParseIP(text);
  if (!ip || util::IsIPv4(*ip)) return fail("Address must be an IPv6 address");
  return *ip;
}

std::optional<std::string> clientAddressRefusal(const util::IP& ip, const WgAddress& server) {
  auto refusal = [&](std::string_view what) {
    return fmt::format("Address {} is {} {}", util::IPToString(ip), what, server.Network.String());
  };
  if (!server.Network.Contains(ip)) return refusal("outside the client network");
  // Both sides are brought to 16 bytes, or the two forms of one IPv4 address would compare as
  // different.
  if (util::To16(ip) == util::To16(server.IP)) {
    return fmt::format("Address {} is the server's own address", util::IPToString(ip));
  }
  // A /31 or /32 has no network or broadcast address to keep free (RFC 3021).
  if (util::IsIPv4(ip) && server.Network.PrefixLength <= 30) {
    util::IP v4 = util::To4(ip);
    if (v4 == server.Network.IP) return refusal("the network address of");
    if (v4 == broadcastOf(server.Network)) return refusal("the broadcast address of");
  }
  return std::nullopt;
}

std::string addressTakenRefusal(const util::IP& ip, std::string_view holder) {
  return fmt::format("Address {} is already used by client {}", util::IPToString(ip), holder);
}

}  // namespace quorvel::wg
