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
#include "wg/site_networks.hpp"
#include "wg/wg.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wg {
namespace {

using wgctl::IpNetwork;

// Parts that do not parse are dropped without an error, so the result can be shorter than the
// list. Where bad text has to be refused, parseSiteNetworks is called instead.
std::vector<IpNetwork> parsedNetworks(const std::string& text) {
  std::vector<IpNetwork> networks;
  for (std::string_view part : config::SplitList(text)) {
    if (auto network = wgctl::parseNetwork(part)) networks.push_back(wgctl::canonicalNetwork(*network));
  }
  return networks;
}

// The record with the change made, past the client record's gate. An MTU of 0 is how the record
// says "none of its own", so one asked for explicitly is refused here.
PeerResult<Peer> changed(Peer peer, const PeerSettingsChange& change) {
  // The comparison is with the inner optional: it holds for an explicit 0 only. An inner nothing
  // passes, and value_or below turns it into the record's 0.
  if (change.MTU && *change.MTU == 0) return refuse(Refusal{"mtu", *config::MtuRefusal(0)});
  if (change.AllowedIPs) peer.AllowedIPs = *change.AllowedIPs;
  if (change.DNS) peer.DNS = *change.DNS;
  if (change.MTU) peer.MTU = change.MTU->value_or(0);
  // The inner optional is stored as it is, so a keepalive of 0 stays distinct from none, which
  // putLive replaces with the server's value.
  if (change.Keepalive) peer.Keepalive = *change.Keepalive;
  if (change.Networks) peer.Networks = *change.Networks;
  return admitted(std::move(peer));
}

}  // namespace

Status WgIface::routeNetworks(const Peer& peer, bool add) {
  auto failed = [&](const IpNetwork& network, const Error& error) {
    return fail("cannot {} the route of {} on {}: {}", add ? "add" : "delete", wgctl::formatNetwork(network),
                Name, error);
  };
  if (!add) {
    // Every network that parses, refused or not: an older run may have routed it, and a delete
    // reaches only the route through this link.
    for (const IpNetwork& network : parsedNetworks(peer.Networks)) {
      if (auto deleted = host_.setRoute(Name, network, false); !deleted) return failed(network, deleted.error());
    }
    return {};
  }
  // A client without networks returns before the host's routes are read, so a failure to read them
  // cannot affect it.
  if (config::SplitList(peer.Networks).empty()) return {};
  auto host = host_.readNetworks();
  if (!host) return fail("cannot read the routes of this host: {}", host.error());
  for (std::string_view part : config::SplitList(peer.Networks)) {
    if (part.empty()) continue;  // a hand-edited list's empty part routes nothing
    // Each part is parsed alone, so a refused network is logged and skipped while the others still
    // get their routes. Only a failing setRoute ends the loop with an error.
    auto single = parseSiteNetworks(part, pools());
    std::optional<std::string> refused = single ? hostConflict(single->front(), *host, Name) : single.error();
    if (refused) {
      log::warn("the network {} of client {} is not routed: {}", part, peer.Name, *refused);
      continue;
    }
    if (auto added = host_.setRoute(Name, single->front(), true); !added) return failed(single->front(), added.error());
  }
  return {};
}

Status WgIface::putLive(const Peer& peer) {
  int64_t keepalive = peer.Keepalive.value_or(settings_.Load().WgPersistentKeepalive);
  if (auto updated = updatePeer(peer.PrivateKey, allowedIPsOf(peer), keepalive, peer.PreSharedKey); !updated)
    return updated;
  return routeNetworks(peer, true);
}

// The routes are deleted only once the peer is gone; when removing it fails, they stay as they
// were.
Status WgIface::takeOffLive(const Peer& peer) {
  if (auto removed = removePeer(peer.PrivateKey); !removed) return removed;
  return routeNetworks(peer, false);
}

std::vector<IPNet> WgIface::pools() const {
  std::vector<IPNet> pools{Address.Network};
  if (Address6) pools.push_back(Address6->Network);
  return pools;
}

// Returns the first reason against the list, or nothing when it can be accepted. The client's own
// record is skipped by identifier, so sending its present networks again is no conflict. Disabled
// clients count as holders too, because the stored list is searched and not the interface.
std::optional<std::string> WgIface::networksRefusal(const std::string& networks, const std::string& id,
                                                    const std::vector<Peer>& peers) const {
  auto parsed = parseSiteNetworks(networks, pools());
  if (!parsed) return parsed.error();
  for (const IpNetwork& network : *parsed) {
    for (const Peer& other : peers) {
      if (other.Id == id) continue;
      for (const IpNetwork& taken : parsedNetworks(other.Networks)) {
        if (overlaps(network, taken))
          return fmt::format("{} overlaps {}, routed to client {}", wgctl::formatNetwork(network),
                             wgctl::formatNetwork(taken), other.Name);
      }
    }
  }
  return std::nullopt;
}

// Has three outcomes: an error when the routes cannot be read, a text when a network conflicts
// with this host, and nothing when all are free. A caller therefore has to test the result and
// then the optional inside it.
Result<std::optional<std::string>> WgIface::hostNetworksRefusal(const std::string& networks) const {
  auto parsed = parsedNetworks(networks);
  if (parsed.empty()) return std::nullopt;
  auto host = host_.readNetworks();
  if (!host) return fail("cannot read the routes of this host: {}", host.error());
  for (const IpNetwork& network : parsed) {
    if (auto conflict = hostConflict(network, *host, Name)) return conflict;
  }
  return std::nullopt;
}

// Works in three stages: every check runs on a copy of the record, then the live peer changes,
// then the file is written. A refusal thus leaves both interface and file untouched, and a failed
// write is undone on the interface from `before`.
PeerResult<void> WgIface::SetPeerSettings(const std::string& id, const PeerSettingsChange& change) {
  std::lock_guard lock(mu);
  auto stored = loadPeersWith(id);
  if (!stored) return std::unexpected(stored.error());
  Peer& peer = stored->client();
  const Peer before = peer;
  auto record = changed(peer, change);
  if (!record) return std::unexpected(record.error());
  if (change.Networks) {
    // This check comes first because it reports text that does not parse; hostNetworksRefusal
    // would silently drop such parts.
    if (auto refused = networksRefusal(*change.Networks, id, stored->peers)) return refuse(Refusal{"networks", *refused});
    auto taken = hostNetworksRefusal(*change.Networks);
    if (!taken) return fail(taken.error());
    if (*taken) return refuse(Refusal{"networks", **taken});
  }
  // `peer` refers into stored->peers, so this assignment is what savePeers writes further down.
  peer = std::move(*record);
  peer.UpdatedAt = std::chrono::system_clock::now();

  const bool liveChange = before.Networks != peer.Networks || before.Keepalive != peer.Keepalive;
  if (peer.Enabled && liveChange) {
    // Routes of networks given up go first, so a network moved between clients never has two.
    if (auto unrouted = routeNetworks(before, false); !unrouted) return fail(unrouted.error());
    // putLive can fail at the routes, after the peer itself was updated, and the old routes are
    // already deleted. Restoring the old record covers both.
    if (auto updated = putLive(peer); !updated) {
      restoreLive(before);
      return fail(updated.error());
    }
  }
  if (auto saved = savePeers(stored->peers); !saved) {
    // The new networks' routes are deleted here because restoreLive, for an enabled client, only
    // adds those of the old record and would leave the new ones standing.
    if (peer.Enabled && liveChange) {
      (void)routeNetworks(peer, false);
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
  // An empty text is how the record says "no key", so with `generate` false this line is the whole
  // change.
  peer.PreSharedKey.clear();
  if (generate) {
    auto key = util::Key::Generate();
    if (!key) return fail(key.error());
    peer.PreSharedKey = key->ToBase64();
  }
  peer.UpdatedAt = std::chrono::system_clock::now();
  // A disabled client has no live peer to update; its key reaches the interface when SetPeer
  // enables it and putLive reads the record.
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
