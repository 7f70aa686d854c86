// GetPeers: the stored clients joined with one snapshot of the live interface.

#include <string_view>
#include <unordered_map>

#include "util/key.hpp"
#include "util/log.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"

namespace quorvel::wg {
namespace {

std::string_view keyBytes(const util::Key& key) {
  return {reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size()};
}

}  // namespace

Result<std::vector<PeerStatus>> WgIface::GetPeers() {
  std::lock_guard lock(mu);
  auto client = host_.openClient();
  if (!client) return fail(client.error());
  struct CloseClient {
    WireguardClient& client;
    ~CloseClient() {
      if (auto closed = client.Close(); !closed) log::error("got error while closing wgctl: {}", closed.error());
    }
  } closeClient{**client};

  auto device = (*client)->Device(Name);
  if (!device) return fail(device.error());
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());

  // The first live peer of each key, found by key instead of by walking the snapshot per client.
  std::unordered_map<std::string_view, const wgctl::Peer*> live;
  live.reserve(device->peers.size());
  for (const auto& peer : device->peers) live.emplace(keyBytes(peer.publicKey), &peer);

  std::vector<PeerStatus> list;
  list.reserve(peers->size());
  std::unordered_map<std::string, util::Key> publicKeys;  // only the clients stored now
  publicKeys.reserve(peers->size());
  for (const auto& stored : *peers) {
    Result<util::Key> publicKey;
    if (auto known = publicKeys_.find(stored.PrivateKey); known != publicKeys_.end()) {
      publicKey = known->second;
    } else {
      auto key = util::Key::Parse(stored.PrivateKey);
      if (!key) return fail(key.error());
      publicKey = key->PublicKey();
      if (!publicKey) return fail(publicKey.error());
    }
    publicKeys.emplace(stored.PrivateKey, *publicKey);

    PeerStatus status;
    status.Id = stored.Id;
    status.Name = stored.Name;
    status.Address = stored.Address;
    status.PublicKey = publicKey->ToBase64();
    status.CreatedAt = stored.CreatedAt;
    status.UpdatedAt = stored.UpdatedAt;
    status.Enabled = stored.Enabled;
    status.AllowedIPs = stored.AllowedIPs;
    status.DownloadableConfig = true;
    if (auto found = live.find(keyBytes(*publicKey)); found != live.end()) {
      const wgctl::Peer& peer = *found->second;
      status.PersistentKeepalive =
          std::chrono::duration_cast<std::chrono::nanoseconds>(peer.persistentKeepaliveInterval).count();
      if (peer.lastHandshakeTime != std::chrono::system_clock::time_point{}) {
        status.LatestHandshakeAt = peer.lastHandshakeTime;
      }
      status.TransferRx = static_cast<int64_t>(peer.receiveBytes);
      status.TransferTx = static_cast<int64_t>(peer.transmitBytes);
    }
    list.push_back(std::move(status));
  }
  publicKeys_ = std::move(publicKeys);
  return list;
}

}  // namespace quorvel::wg
