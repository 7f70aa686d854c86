// A client's own settings (document DNS, MTU, allowed IPs, keepalive, networks routed to it) and
// its preshared key, with what they change on the live interface.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "config/check.hpp"
#include "util/key.hpp"
#include "util/log.hpp"
#include "wg/client_record.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wg {
namespace {

using wgctl::IpNetwork;

// The network in its family's own length (IPv4-mapped text is IPv4).
IpNetwork familyForm(IpNetwork network) { return wgctl::canonicalNetwork(network); }

bool hostBitsClear(const IpNetwork& network) {
  for (size_t i = 0; i < network.address.size(); ++i) {
    int bits = std::clamp(static_cast<int>(network.prefixLength) - static_cast<int>(i) * 8, 0, 8);
    if ((network.address[i] & static_cast<uint8_t>(0xFF >> bits)) != 0) return false;
  }
  return true;
}

// Two networks overlap when the shorter prefix, applied to both, gives the same network.
bool overlap(const IpNetwork& a, const IpNetwork& b) {
  if (a.address.size() != b.address.size()) return false;
  int shorter = std::min(a.prefixLength, b.prefixLength);
  for (size_t i = 0; i < a.address.size(); ++i) {
    int bits = std::clamp(shorter - static_cast<int>(i) * 8, 0, 8);
    auto mask = static_cast<uint8_t>(0xFF00 >> bits);
    if ((a.address[i] & mask) != (b.address[i] & mask)) return false;
  }
  return true;
}

std::vector<IpNetwork> parsedNetworks(const std::string& text) {
  std::vector<IpNetwork> networks;
  for (std::string_view part : config::SplitList(text)) {
    if (auto network = wgctl::parseNetwork(part)) networks.push_back(familyForm(*network));
  }
  return networks;
}

// The record with the change made, past the client record's gate. An MTU of 0 is how the record
// says "none of its own", so one asked for explicitly is refused here.
PeerResult<Peer> changed(Peer peer, const PeerSettingsChange& change) {
  if (change.MTU && *change.MTU == 0) return refuse(Refusal{"mtu", *config::MtuRefusal(0)});
  if (change.AllowedIPs) peer.AllowedIPs = *change.AllowedIPs;
  if (change.DNS) peer.DNS = *change.DNS;
  if (change.MTU) peer.MTU = change.MTU->value_or(0);
  if (change.Keepalive) peer.Keepalive = *change.Keepalive;
  if (change.Networks) peer.Networks = *change.Networks;
  return admitted(std::move(peer));
}

}  // namespace

Status WgIface::routeNetworks(const std::string& networks, bool add) {
  for (const IpNetwork& network : parsedNetworks(networks)) {
    if (auto routed = host_.setRoute(Name, network, add); !routed) {
      return fail("cannot {} the route of {} on {}: {}", add ? "add" : "delete",
                  wgctl::formatNetwork(network), Name, routed.error());
    }
  }
  return {};
}

Status WgIface::putLive(const Peer& peer) {
  int64_t keepalive = peer.Keepalive.value_or(settings_.Load().WgPersistentKeepalive);
  if (auto updated = updatePeer(peer.PrivateKey, allowedIPsOf(peer), keepalive, peer.PreSharedKey); !updated)
    return updated;
  return routeNetworks(peer.Networks, true);
}

Status WgIface::takeOffLive(const Peer& peer) {
  if (auto removed = removePeer(peer.PrivateKey); !removed) return removed;
  return routeNetworks(peer.Networks, false);
}

std::optional<std::string> WgIface::networksRefusal(const std::string& networks, const std::string& id,
                                                    const std::vector<Peer>& peers) const {
  if (auto refused = config::NetworkListRefusal(networks, false)) return refused;
  std::vector<const WgAddress*> pools{&Address};
  if (Address6) pools.push_back(&*Address6);
  for (std::string_view part : config::SplitList(networks)) {
    IpNetwork network = familyForm(*wgctl::parseNetwork(part));
    if (!hostBitsClear(network))
      return fmt::format("{} has host bits set: a network starts at its first address", part);
    for (const WgAddress* pool : pools) {
      IpNetwork clients = familyForm({pool->Network.IP, static_cast<uint8_t>(pool->Network.PrefixLength)});
      if (overlap(network, clients))
        return fmt::format("{} overlaps the client network {}", part, pool->Network.String());
    }
    for (const Peer& other : peers) {
      if (other.Id == id) continue;
      for (const IpNetwork& taken : parsedNetworks(other.Networks)) {
        if (overlap(network, taken))
          return fmt::format("{} overlaps {}, routed to client {}", part, wgctl::formatNetwork(taken), other.Name);
      }
    }
  }
  return std::nullopt;
}

PeerResult<void> WgIface::SetPeerSettings(const std::string& id, const PeerSettingsChange& change) {
  std::lock_guard lock(mu);
  auto stored = loadPeersWith(id);
  if (!stored) return std::unexpected(stored.error());
  Peer& peer = stored->client();
  const Peer before = peer;
  auto record = changed(peer, change);
  if (!record) return std::unexpected(record.error());
  if (change.Networks) {
    if (auto refused = networksRefusal(*change.Networks, id, stored->peers)) return refuse(Refusal{"networks", *refused});
  }
  peer = std::move(*record);
  peer.UpdatedAt = std::chrono::system_clock::now();

  const bool liveChange = before.Networks != peer.Networks || before.Keepalive != peer.Keepalive;
  if (peer.Enabled && liveChange) {
    // Routes of networks given up go first, so a network moved between clients never has two.
    if (auto unrouted = routeNetworks(before.Networks, false); !unrouted) return fail(unrouted.error());
    if (auto updated = putLive(peer); !updated) {
      restoreLive(before);
      return fail(updated.error());
    }
  }
  if (auto saved = savePeers(stored->peers); !saved) {
    if (peer.Enabled && liveChange) {
      (void)routeNetworks(peer.Networks, false);
      restoreLive(before);
    }
    return fail(saved.error());
  }
  return {};
}

PeerResult<void> WgIface::SetPresharedKey(const std::string& id, bool generate) {
  std::lock_guard lock(mu);
  auto stored = loadPeersWith(id);
  if (!stored) return std::unexpected(stored.error());
  Peer& peer = stored->client();
  const Peer before = peer;
  peer.PreSharedKey.clear();
  if (generate) {
    auto key = util::Key::Generate();
    if (!key) return fail(key.error());
    peer.PreSharedKey = key->ToBase64();
  }
  peer.UpdatedAt = std::chrono::system_clock::now();
  if (peer.Enabled) {
    if (auto updated = putLive(peer); !updated) return fail(updated.error());
  }
  if (auto saved = savePeers(stored->peers); !saved) {
    if (peer.Enabled) restoreLive(before);
    return fail(saved.error());
  }
  return {};
}

}  // namespace quorvel::wg
