// AddPeer, DelPeer and SetPeer: each changes the client file and the live interface together,
// under the lock, so that the interface holds exactly the enabled clients.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "util/ip.hpp"
#include "util/key.hpp"
#include "util/log.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wg {
namespace {

// A random (version 4) UUID in its 36-character lower-case form.
Result<std::string> newUUID() {
  std::array<uint8_t, 16> b{};
  if (auto filled = util::FillRandom(b.data(), b.size()); !filled) return fail(filled.error());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

// The first address after the server's that is in the client network, does not end in ".0" or
// ".255" and no stored client has. The stored addresses go into a set first, so handing out the
// n-th address costs time in proportion to n, not n squared.
Result<std::string> nextFreeAddress(const WgAddress& server, const std::vector<Peer>& peers) {
  std::unordered_set<std::string_view> taken;
  taken.reserve(peers.size());
  for (const auto& peer : peers) taken.insert(peer.Address);
  for (util::IP ip = util::NextIP(server.IP);; ip = util::NextIP(ip)) {
    if (!server.Network.Contains(ip)) return fail("Maximum number of clients reached");
    std::string text = util::IPToString(ip);
    if (text.ends_with(".0") || text.ends_with(".255")) continue;
    if (!taken.contains(text)) return text;
  }
}

// The client or the server that already holds `address`, as a refusal, or nothing.
Status addressFree(const std::string& address, const std::string& id, const std::vector<Peer>& peers,
                   const WgAddress& server) {
  auto wanted = util::ParseIP(address);
  auto same = [&](const std::string& other) {
    auto parsed = util::ParseIP(other);
    return parsed && wanted ? *parsed == *wanted : other == address;
  };
  if (same(util::IPToString(server.IP))) {
    return fail("address {} is the server's own address", address);
  }
  for (const auto& peer : peers) {
    if (peer.Id != id && same(peer.Address)) {
      return fail("address {} is already used by client {}", address, peer.Name);
    }
  }
  return {};
}

}  // namespace

Result<Peer> WgIface::AddPeer(const std::string& name) {
  std::lock_guard lock(mu);
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());
  auto settings = config::LoadOrCreate();
  if (!settings) return fail(settings.error());

  auto address = nextFreeAddress(Address, *peers);
  if (!address) return fail(address.error());
  auto key = util::Key::GeneratePrivate();
  if (!key) return fail(key.error());
  auto id = newUUID();
  if (!id) return fail(id.error());

  Peer peer;
  peer.Id = *id;
  peer.Name = name;
  peer.Address = *address;
  peer.PrivateKey = key->ToBase64();
  peer.AllowedIPs = settings->WgAllowedIPs;
  peer.CreatedAt = std::chrono::system_clock::now();
  peer.UpdatedAt = std::chrono::system_clock::now();
  peer.Enabled = true;

  if (auto added = updatePeer(peer.PrivateKey, peer.Address + "/32", settings->WgPersistentKeepalive);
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
  Status restored;
  if (stored.Enabled) {
    auto settings = config::LoadOrCreate();
    restored = settings ? updatePeer(stored.PrivateKey, stored.Address + "/32", settings->WgPersistentKeepalive)
                        : Status(fail(settings.error()));
  } else {
    restored = removePeer(stored.PrivateKey);
  }
  if (!restored) log::error("{}", restored.error());
}

Status WgIface::DelPeer(const std::string& id) {
  std::lock_guard lock(mu);
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());
  std::vector<Peer> kept;
  kept.reserve(peers->size());
  std::optional<Peer> deleted;
  for (auto& peer : *peers) {
    if (peer.Id == id) {
      if (auto removed = removePeer(peer.PrivateKey); !removed) return removed;
      deleted = std::move(peer);
    } else {
      kept.push_back(std::move(peer));
    }
  }
  auto saved = savePeers(kept);
  if (!saved && deleted) restoreLive(*deleted);
  return saved;
}

Status WgIface::SetPeer(const std::string& id, const std::string& action, const std::string& name,
                        const std::string& address) {
  std::lock_guard lock(mu);
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());

  auto peer = std::ranges::find(*peers, id, &Peer::Id);
  std::optional<Peer> before;
  if (peer != peers->end()) {
    before = *peer;
    peer->UpdatedAt = std::chrono::system_clock::now();
    if (!name.empty()) {
      peer->Name = name;
    } else if (!address.empty()) {
      if (auto network = wgctl::parseNetwork(address + "/32"); !network) return fail(network.error());
      if (auto free = addressFree(address, id, *peers, Address); !free) return free;
      peer->Address = address;
      if (peer->Enabled) {
        auto settings = config::LoadOrCreate();
        if (!settings) return fail(settings.error());
        if (auto updated = updatePeer(peer->PrivateKey, address + "/32", settings->WgPersistentKeepalive);
            !updated) {
          return updated;
        }
      }
    } else if (action == "enable") {
      peer->Enabled = true;
      auto settings = config::LoadOrCreate();
      if (!settings) return fail(settings.error());
      if (auto updated = updatePeer(peer->PrivateKey, peer->Address + "/32", settings->WgPersistentKeepalive);
          !updated) {
        return updated;
      }
    } else if (action == "disable") {
      peer->Enabled = false;
      if (auto removed = removePeer(peer->PrivateKey); !removed) return removed;
    }
  }
  auto saved = savePeers(*peers);
  // A rename touched only the file; anything else may have changed the interface.
  if (!saved && before && name.empty()) restoreLive(*before);
  return saved;
}

}  // namespace quorvel::wg
