// GetPeers and GetLiveStatus: the stored clients joined with one snapshot of the live interface.

#include <sys/stat.h>

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "util/key.hpp"
#include "util/log.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wg {
namespace {

std::string_view keyBytes(const util::Key& key) {
  return {reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size()};
}

// What changes whenever the client file does: every rewrite renames a new file over it (a new
// inode), and an edit in place changes its time or size. Empty when the file cannot be looked at.
std::string fileStamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return fmt::format("{:x}-{:x}-{:x}-{:x}.{:x}", info.st_dev, info.st_ino, info.st_size,
                     info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

// The live figures shared by the full list and the status report.
template <class Entry>
void fillLive(const wgctl::Peer& peer, Entry& entry) {
  if (peer.lastHandshakeTime != std::chrono::system_clock::time_point{}) {
    entry.LatestHandshakeAt = peer.lastHandshakeTime;
  }
  entry.TransferRx = static_cast<int64_t>(peer.receiveBytes);
  entry.TransferTx = static_cast<int64_t>(peer.transmitBytes);
  if (peer.endpoint) entry.Endpoint = wgctl::formatEndpoint(wgctl::canonicalEndpoint(*peer.endpoint));
}

}  // namespace

Result<WgIface::LiveJoin> WgIface::joinLive() {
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

  // The file is decoded again only when it changed: with thousands of clients decoding it is
  // most of the cost of a poll. The stamp is taken before reading, so a change that lands
  // in between is seen on the next poll.
  std::string stamp = fileStamp(peersPath());
  if (stamp.empty() || stamp != storedStamp_) {
    auto peers = loadPeers();
    if (!peers) return fail(peers.error());
    stored_ = std::move(*peers);
    storedStamp_ = stamp;
  }

  LiveJoin join{std::move(*device), {}, storedStamp_};
  // The first live peer of each key, found by key instead of by walking the snapshot per client.
  std::unordered_map<std::string_view, const wgctl::Peer*> live;
  live.reserve(join.device.peers.size());
  for (const auto& peer : join.device.peers) live.emplace(keyBytes(peer.publicKey), &peer);

  join.clients.reserve(stored_.size());
  std::unordered_map<std::string, util::Key> publicKeys;  // only the clients stored now
  publicKeys.reserve(stored_.size());
  for (const Peer& stored : stored_) {
    auto publicKey = storedPublicKey(stored.PrivateKey);
    if (!publicKey) return fail(publicKey.error());
    publicKeys.emplace(stored.PrivateKey, *publicKey);
    auto found = live.find(keyBytes(*publicKey));
    join.clients.push_back({&stored, *publicKey, found == live.end() ? nullptr : found->second});
  }
  publicKeys_ = std::move(publicKeys);
  return join;
}

Result<std::vector<PeerStatus>> WgIface::GetPeers() {
  std::lock_guard lock(mu);
  auto join = joinLive();
  if (!join) return fail(join.error());

  std::vector<PeerStatus> list;
  list.reserve(join->clients.size());
  for (const auto& [stored, publicKey, peer] : join->clients) {
    PeerStatus status;
    status.Id = stored->Id;
    status.Name = stored->Name;
    status.Address = stored->Address;
    status.Address6 = stored->Address6;
    status.PublicKey = publicKey.ToBase64();
    status.CreatedAt = stored->CreatedAt;
    status.UpdatedAt = stored->UpdatedAt;
    status.Enabled = stored->Enabled;
    status.AllowedIPs = stored->AllowedIPs;
    status.DownloadableConfig = true;
    status.DNS = stored->DNS;
    status.MTU = stored->MTU;
    status.Keepalive = stored->Keepalive;
    status.Networks = stored->Networks;
    status.HasPresharedKey = !stored->PreSharedKey.empty();
    status.ExpiresAt = stored->ExpiresAt;
    if (peer != nullptr) {
      status.PersistentKeepalive =
          std::chrono::duration_cast<std::chrono::nanoseconds>(peer->persistentKeepaliveInterval).count();
      fillLive(*peer, status);
    }
    list.push_back(std::move(status));
  }
  return list;
}

Result<LiveReport> WgIface::GetLiveStatus() {
  std::lock_guard lock(mu);
  auto join = joinLive();
  if (!join) return fail(join.error());

  LiveReport report;
  report.Revision = join->revision;
  report.Clients.reserve(join->clients.size());
  for (const auto& [stored, publicKey, peer] : join->clients) {
    PeerLive live;
    live.Id = stored->Id;
    live.Enabled = stored->Enabled;
    if (peer != nullptr) fillLive(*peer, live);
    report.Clients.push_back(std::move(live));
  }
  return report;
}

}  // namespace quorvel::wg
