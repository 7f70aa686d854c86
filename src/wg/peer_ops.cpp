// AddPeer, DelPeer and SetPeer: each changes the client file and the live interface together,
// under the lock, so that the interface holds exactly the enabled clients.

#include <array>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "util/ip.hpp"
#include "util/key.hpp"
#include "util/log.hpp"
#include "wg/address_pool.hpp"
#include "wg/client_record.hpp"
#include "wg/peer_id.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"

namespace quorvel::wg {

Result<Peer> WgIface::AddPeer(const std::string& name) {
  std::lock_guard lock(mu);
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());
  const config::Config& settings = settings_.Load();

  auto address = AddressPool(Address, *peers, &Peer::Address).Next();
  if (!address) return fail(address.error());
  std::string address6;
  if (Address6) {
    auto next6 = AddressPool(*Address6, *peers, &Peer::Address6).Next();
    if (!next6) return fail(next6.error());
    address6 = std::move(*next6);
  }
  auto key = util::Key::GeneratePrivate();
  if (!key) return fail(key.error());
  auto id = newUUID();
  if (!id) return fail(id.error());

  Peer peer;
  peer.Id = *id;
  peer.Name = name;
  peer.Address = *address;
  peer.Address6 = std::move(address6);
  peer.PrivateKey = key->ToBase64();
  peer.AllowedIPs = settings.WgAllowedIPs;
  peer.CreatedAt = std::chrono::system_clock::now();
  peer.UpdatedAt = std::chrono::system_clock::now();
  peer.Enabled = true;
  auto record = admitted(std::move(peer));
  if (!record) return fail(record.error().error);
  peer = std::move(*record);

  // The settings read above, not a second read that might differ from them.
  if (auto added = updatePeer(peer.PrivateKey, allowedIPsOf(peer), settings.WgPersistentKeepalive);
      !added) {
    return fail(added.error());
  }
  peers->push_back(peer);
  if (auto saved = savePeers(*peers); !saved) {
    // A client that is not stored must not stay reachable: take it off the interface again.
    if (auto removed = removePeer(peer.PrivateKey); !removed) log::error("{}", removed.error());
    return fail(saved.error());
  }
  return peer;
}

// Puts a client back on the interface as its stored record has it: live with its address when
// enabled, absent otherwise. It undoes an interface change whose new record could not be written,
// so that the interface keeps matching the client file.
void WgIface::restoreLive(const Peer& stored) {
  Status restored = stored.Enabled ? putLive(stored) : takeOffLive(stored);
  if (!restored) log::error("{}", restored.error());
}

PeerResult<void> WgIface::DelPeer(const std::string& id) {
  std::lock_guard lock(mu);
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());
  std::vector<Peer> kept;
  kept.reserve(peers->size());
  std::optional<Peer> deleted;
  for (auto& peer : *peers) {
    if (peer.Id == id) {
      if (auto removed = takeOffLive(peer); !removed) return removed;
      deleted = std::move(peer);
    } else {
      kept.push_back(std::move(peer));
    }
  }
  if (!deleted) return notFound();
  auto saved = savePeers(kept);
  if (!saved) restoreLive(*deleted);
  return saved;
}

PeerResult<std::string> WgIface::readdressTo(const std::string& address, const Peer& client,
                                             const std::vector<Peer>& peers,
                                             const WgAddress& server,
                                             std::string Peer::*held) const {
  auto ip = server.Network.IP.size() == 4 ? parseClientIPv4(address) : parseClientIPv6(address);
  if (!ip) return refuse("{}", ip.error().what());
  if (auto refusal = clientAddressRefusal(*ip, server)) return refuse("{}", *refusal);
  for (const auto& other : peers) {
    auto holds = util::ParseIP(other.*held);
    if (other.Id != client.Id && holds && util::To16(*holds) == util::To16(*ip)) {
      return refuse("{}", addressTakenRefusal(*ip, other.Name));
    }
  }
  return util::IPToString(*ip);
}

PeerResult<void> WgIface::SetPeer(const std::string& id, const std::string& action,
                                  const std::string& name, const std::string& address) {
  std::lock_guard lock(mu);
  auto stored = loadPeersWith(id);
  if (!stored) return std::unexpected(stored.error());
  Peer& peer = stored->client();
  const Peer before = peer;

  if (!name.empty()) {
    Peer renamed = peer;
    renamed.Name = name;
    auto record = admitted(std::move(renamed));
    if (!record) return std::unexpected(record.error());
    peer = std::move(*record);
  } else if (!address.empty()) {
    auto canonical = readdressTo(address, peer, stored->peers, Address, &Peer::Address);
    if (!canonical) return std::unexpected(canonical.error());
    peer.Address = *canonical;
    if (peer.Enabled) {
      if (auto updated = putLive(peer); !updated) return updated;
    }
  } else if (action == "enable") {
    peer.Enabled = true;
    if (auto updated = putLive(peer); !updated) return updated;
  } else if (action == "disable") {
    peer.Enabled = false;
    if (auto removed = takeOffLive(peer); !removed) return removed;
  } else {
    return refuse("Action must be enable or disable");
  }
  peer.UpdatedAt = std::chrono::system_clock::now();
  auto saved = savePeers(stored->peers);
  // A rename touched only the file; anything else may have changed the interface.
  if (!saved && name.empty()) restoreLive(before);
  return saved;
}

PeerResult<void> WgIface::SetPeerAddress6(const std::string& id, const std::string& address6) {
  std::lock_guard lock(mu);
  auto stored = loadPeersWith(id);
  if (!stored) return std::unexpected(stored.error());
  Peer& peer = stored->client();
  if (!Address6) return refuse("IPv6 is off: the server has no IPv6 address (\"wg_address6\")");
  auto canonical = readdressTo(address6, peer, stored->peers, *Address6, &Peer::Address6);
  if (!canonical) return std::unexpected(canonical.error());

  const Peer before = peer;
  peer.Address6 = *canonical;
  peer.UpdatedAt = std::chrono::system_clock::now();
  if (peer.Enabled) {
    if (auto updated = putLive(peer); !updated) return updated;
  }
  auto saved = savePeers(stored->peers);
  if (!saved) restoreLive(before);
  return saved;
}

}  // namespace quorvel::wg
