/*
 * Turns the text of a client's networks into parsed networks, or into the reason for refusing the
 * first one at fault. The text is checked as a list first; then each entry is brought to canonical
 * form and tested against fixed limits, the reserved ranges and the client pools the caller passes
 * in. The range tests rest on one prefix comparison, which sees only networks with addresses of
 * equal length. Nothing here keeps state.
 */
#include "wg/site_networks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/check.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wg {
namespace {

using wgctl::IpNetwork;

// The shortest prefix a client may take: a broader network takes too much of the host's traffic.
constexpr int kBroadestIPv4 = 8;
constexpr int kBroadestIPv6 = 16;

// Ranges no host can hand to a client: traffic to them never leaves the host or its link.
struct ReservedRange {
  const char* network;
  const char* name;
};
constexpr ReservedRange kReserved[] = {
    {"0.0.0.0/8", "the unspecified network"},   {"127.0.0.0/8", "the loopback network"},
    {"169.254.0.0/16", "the link-local network"}, {"224.0.0.0/4", "the multicast network"},
    {"::/128", "the unspecified address"},      {"::1/128", "the loopback address"},
    {"fe80::/10", "the link-local network"},    {"ff00::/8", "the multicast network"},
    // IPv4 written as IPv6: the IPv4 rules above must not be passed by a change of spelling.
    {"::ffff:0:0/96", "the IPv4-mapped network"},
};

bool hostBitsClear(const IpNetwork& network) {
  for (size_t i = 0; i < network.address.size(); ++i) {
    int bits = std::clamp(static_cast<int>(network.prefixLength) - static_cast<int>(i) * 8, 0, 8);
    if ((network.address[i] & static_cast<uint8_t>(0xFF >> bits)) != 0) return false;
  }
  return true;
}

std::optional<std::string> refusal(std::string_view text, const IpNetwork& network,
                                   std::span<const IPNet> pools) {
  if (!hostBitsClear(network))
    return fmt::format("{} has host bits set: a network starts at its first address", text);
  // Tested ahead of the breadth limit, which would also refuse a /0 but with a less telling
  // reason.
  if (network.prefixLength == 0) return fmt::format("{} is the default route, which stays with this host", text);
  const int broadest = network.address.size() == 4 ? kBroadestIPv4 : kBroadestIPv6;
  if (network.prefixLength < broadest)
    return fmt::format("{} is broader than /{}, more than this host can route to one client", text, broadest);
  for (const ReservedRange& range : kReserved) {
    if (overlaps(network, *wgctl::parseNetwork(range.network)))
      return fmt::format("{} overlaps {} {}", text, range.name, range.network);
  }
  for (const IPNet& pool : pools) {
    // The pool needs the same canonical form as the network, since addresses of different length
    // never overlap.
    IpNetwork clients = wgctl::canonicalNetwork({pool.IP, static_cast<uint8_t>(pool.PrefixLength)});
    if (overlaps(network, clients)) return fmt::format("{} overlaps the client network {}", text, pool.String());
  }
  return std::nullopt;
}

}  // namespace

std::vector<IPNet> clientPools(const config::Config& settings) {
  std::vector<IPNet> pools;
  if (auto address = parseAddress(settings.WgAddress)) pools.push_back(address->Network);
  if (settings.WgAddress6.empty()) return pools;
  if (auto address6 = parseAddress6(settings.WgAddress6)) pools.push_back(address6->Network);
  return pools;
}

std::expected<std::vector<IpNetwork>, std::string> parseSiteNetworks(std::string_view text,
                                                                   std::span<const IPNet> pools) {
  // Must come before the loop, which dereferences each parse result without testing it.
  if (auto refused = config::NetworkListRefusal(text, false)) return std::unexpected(std::move(*refused));
  std::vector<IpNetwork> networks;
  for (std::string_view part : config::SplitList(text)) {
    IpNetwork network = wgctl::canonicalNetwork(*wgctl::parseNetwork(part));
    if (auto refused = refusal(part, network, pools)) return std::unexpected(std::move(*refused));
    networks.push_back(std::move(network));
  }
  return networks;
}

bool overlaps(const IpNetwork& a, const IpNetwork& b) {
  if (a.address.size() != b.address.size()) return false;
  int shorter = std::min(a.prefixLength, b.prefixLength);
  for (size_t i = 0; i < a.address.size(); ++i) {
    int bits = std::clamp(shorter - static_cast<int>(i) * 8, 0, 8);
    // The cast keeps the low byte, so the top `bits` bits are set: 4 gives 0xF0, 8 gives 0xFF, and
    // 0 gives 0, which leaves bytes past the shorter prefix out of the comparison.
    auto mask = static_cast<uint8_t>(0xFF00 >> bits);
    if ((a.address[i] & mask) != (b.address[i] & mask)) return false;
  }
  return true;
}

}  // namespace quorvel::wg
