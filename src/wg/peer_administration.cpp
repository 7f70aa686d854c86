// Expiry, backup state, restore and import: operations on many clients at once, each keeping the
// live interface and the client file in step as the single-client operations do.

#include "wg/peer_administration.hpp"

#include <chrono>
#include <filesystem>
#include <unordered_set>

#include "util/file_set.hpp"
#include "util/key.hpp"
#include "util/log.hpp"
#include "wg/address_pool.hpp"
#include "wg/client_record.hpp"
#include "wg/peer_id.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"

namespace quorvel::wg {
namespace {

// Whether `address` is one that a new client of the network may have: inside the network, not the
// server's own, not ending in ".0" or ".255", held by nobody in `taken`.
bool usableAddress(const std::string& address, const WgAddress& server,
                   const std::unordered_set<std::string>& taken) {
  auto ip = util::ParseIP(address);
  if (!ip || !server.Network.Contains(*ip) || *ip == util::To16(server.IP)) return false;
  std::string text = util::IPToString(*ip);
  return !text.ends_with(".0") && !text.ends_with(".255") && !taken.contains(text);
}

// Both files in one step, also across a crash: the server key and the clients its devices were
// given never end up in files apart.
Status saveStoredState(const config::Config& settings, const std::vector<Peer>& peers) {
  // Both texts are encoded before the disk is touched, so a failure here leaves the two old files
  // as they were.
  auto settingsText = config::Encode(settings);
  if (!settingsText) return fail(settingsText.error());
  auto peersText = encodePeers(peers);
  if (!peersText) return fail(peersText.error());
  // Both live in conf/.
  const std::filesystem::path settingsPath = config::FilePath(), peersFile = peersPath();
  config::MakeDirectory();
  return util::ReplaceFileSet(settingsPath.parent_path(), {{settingsPath.filename(), std::move(*settingsText)},
                                                          {peersFile.filename(), std::move(*peersText)}});
}

}  // namespace

// Deriving a public key is remembered per private key in publicKeys_; failures aren't stored and
// are tried again next time. It takes no lock itself, so the caller must hold `mu`, as ImportPeers
// does.
Result<util::Key> WgIface::storedPublicKey(const std::string& privateKey) {
  if (auto known = publicKeys_.find(privateKey); known != publicKeys_.end()) return known->second;
  auto key = util::Key::Parse(privateKey);
  if (!key) return fail(key.error());
  auto publicKey = key->PublicKey();
  if (publicKey) publicKeys_.emplace(privateKey, *publicKey);
  return publicKey;
}

// Changes only the stored record. An expiry already in the past therefore leaves the client
// enabled until DisableExpired next runs.
Result<bool> WgIface::SetPeerExpiry(const std::string& id, std::optional<TimePoint> expiresAt) {
  std::lock_guard lock(mu);
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());
  auto peer = std::ranges::find(*peers, id, &Peer::Id);
  if (peer == peers->end()) return false;
  peer->ExpiresAt = expiresAt;
  peer->UpdatedAt = std::chrono::system_clock::now();
  if (auto saved = savePeers(*peers); !saved) return fail(saved.error());
  return true;
}

// Works in two stages: each due client is taken off the interface, then the file is written once
// for all of them. If the third removal or the final write fails, the clients already removed are
// restored from `before`, and the file keeps its old content.
Result<std::vector<Peer>> WgIface::DisableExpired(TimePoint now) {
  std::lock_guard lock(mu);
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());
  std::vector<Peer> before;  // as stored, to put back live when the file cannot be written
  std::vector<Peer> disabled;
  auto undo = [&] {
    for (const Peer& peer : before) restoreLive(peer);
  };
  for (Peer& peer : *peers) {
    // An expiry equal to `now` counts as reached. Clients already disabled are passed over, so a
    // repeated run doesn't touch them or report them again.
    if (!peer.Enabled || !peer.ExpiresAt || *peer.ExpiresAt > now) continue;
    if (auto removed = takeOffLive(peer); !removed) {
      undo();
      return fail(removed.error());
    }
    // Copied before Enabled is cleared, because undo needs the record as it was while the client
    // was live.
    before.push_back(peer);
    peer.Enabled = false;
    peer.UpdatedAt = now;
    disabled.push_back(peer);
  }
  // With nothing due the client file isn't rewritten.
  if (disabled.empty()) return disabled;
  if (auto saved = savePeers(*peers); !saved) {
    undo();
    return fail(saved.error());
  }
  return disabled;
}

// Both files are read under one lock, so the server key and the clients in the result belong
// together even while other operations wait.
Result<StoredState> WgIface::Stored() {
  std::lock_guard lock(mu);
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());
  auto settings = config::LoadOrCreate();
  if (!settings) return fail(settings.error());
  return StoredState{std::move(*settings), std::move(*peers)};
}

PeerResult<void> WgIface::Restore(const StoredState& state) {
  std::lock_guard lock(mu);
  // The records are checked before they come here; what the host routes is known only here.
  for (const Peer& peer : state.peers) {
    if (!peer.Enabled) continue;
    // Two outcomes are kept apart: an error means the check itself failed, while a text inside the
    // result is the reason this client's networks can't be routed. Disabled clients are skipped
    // since their networks aren't put on.
    auto taken = hostNetworksRefusal(peer.Networks);
    if (!taken) return fail(taken.error());
    if (*taken) return refuse("client {}: {}", peer.Name, **taken);
  }
  auto oldPeers = loadPeers();
  if (!oldPeers) return fail(oldPeers.error());
  auto oldSettings = config::LoadOrCreate();
  if (!oldSettings) return fail(oldSettings.error());

  config::Config settings = state.settings;
  settings.Password = oldSettings->Password;  // the administrator keeps the login of this server
  // Up to and including this step the interface hasn't been touched, so a failed save can return
  // without undoing anything live.
  if (auto saved = saveStoredState(settings, state.peers); !saved) return saved;
  auto putBack = [&] {
    if (auto saved = saveStoredState(*oldSettings, *oldPeers); !saved) log::error("{}", saved.error());
  };
  // Configuring routes the networks of the clients it puts on; those of the clients it replaces
  // would stay behind.
  auto unroute = [&](const std::vector<Peer>& peers) {
    for (const Peer& peer : peers) {
      if (!peer.Enabled) continue;
      // A route that can't be removed is only logged, so one failure doesn't stop the others from
      // being removed.
      if (auto removed = routeNetworks(peer, false); !removed) log::error("{}", removed.error());
    }
  };
  unroute(*oldPeers);
  // The old routes are gone and the new key is in place before configure() runs; the old key is
  // kept for the way back.
  std::string oldKey = std::exchange(privateKey, settings.WgPrivateKey);
  if (auto configured = configure(); !configured) {
    // The way back mirrors the way in: old key, routes of the restored clients removed, old files
    // written, then configure() again. The caller gets the first error; a failure while putting
    // things back is only logged.
    privateKey = oldKey;
    unroute(state.peers);
    putBack();
    if (auto again = configure(); !again) log::error("{}", again.error());
    return configured;
  }
  return {};
}

// Runs in stages: collect what is taken, sort out duplicates, give addresses, pass each record
// through admitted(), put the clients live, save once. An unfit candidate is skipped with a
// reason, but a failure of the import itself ends it for all, and clients already live are removed
// again.
Result<ImportOutcome> WgIface::ImportPeers(const std::vector<IncomingPeer>& incoming) {
  std::lock_guard lock(mu);
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());
  const config::Config& settings = settings_.Load();

  // These sets start with the stored clients and grow with each accepted candidate, so duplicates
  // within the list are caught by the same tests.
  std::unordered_set<std::string> keys, names, addresses;
  for (const Peer& peer : *peers) {
    auto key = storedPublicKey(peer.PrivateKey);
    if (!key) return fail(key.error());
    keys.insert(key->ToBase64());
    names.insert(peer.Name);
    if (auto ip = util::ParseIP(peer.Address)) addresses.insert(util::IPToString(*ip));
  }

  // Clients that keep the address they had go first, so that the pool hands out none of those.
  ImportOutcome outcome;
  std::vector<Peer> fresh;
  std::vector<bool> needsAddress;
  auto now = std::chrono::system_clock::now();
  for (const IncomingPeer& candidate : incoming) {
    auto skip = [&](std::string reason) {
      outcome.skipped.push_back({candidate.name, std::move(reason)});
    };
    auto key = util::Key::Parse(candidate.privateKey);
    auto publicKey = key ? key->PublicKey() : Result<util::Key>(fail(key.error()));
    if (!publicKey) {
      skip("invalid private key");
      continue;
    }
    bool knownKey = !candidate.publicKey.empty() && keys.contains(candidate.publicKey);
    // The insert is both test and reservation: it fails when the derived key is already there. The
    // key the other server knew is tested before it, and recorded only once the name has passed
    // too.
    if (knownKey || !keys.insert(publicKey->ToBase64()).second) {
      skip("a client with this key exists");
      continue;
    }
    if (!names.insert(candidate.name).second) {
      skip("a client with this name exists");
      continue;
    }
    if (!candidate.publicKey.empty()) keys.insert(candidate.publicKey);
    auto id = newUUID();
    if (!id) return fail(id.error());
    Peer peer;
    peer.Id = *id;
    peer.Name = candidate.name;
    peer.PrivateKey = candidate.privateKey;
    peer.PreSharedKey = candidate.preSharedKey;
    peer.AllowedIPs = settings.WgAllowedIPs;
    peer.CreatedAt = now;
    peer.UpdatedAt = now;
    peer.Enabled = true;
    bool keep = usableAddress(candidate.address, Address, addresses);
    if (keep) {
      peer.Address = util::IPToString(*util::ParseIP(candidate.address));
      addresses.insert(peer.Address);
    }
    // Runs parallel to `fresh`: entry i says whether fresh[i] still needs an address, so both must
    // be appended together.
    needsAddress.push_back(!keep);
    fresh.push_back(std::move(peer));
  }

  std::vector<Peer> held = *peers;
  for (size_t i = 0; i < fresh.size(); ++i)
    if (!needsAddress[i]) held.push_back(fresh[i]);
  AddressPool pool(Address, held, &Peer::Address);
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (!needsAddress[i]) continue;
    auto address = pool.Next();
    if (!address) return fail(address.error());
    fresh[i].Address = *address;
  }
  if (Address6) {
    AddressPool pool6(*Address6, held, &Peer::Address6);
    // IncomingPeer carries a single address, matched against the server's IPv4 network above, so
    // each newcomer gets its IPv6 address from the pool.
    for (Peer& peer : fresh) {
      auto address6 = pool6.Next();
      if (!address6) return fail(address6.error());
      peer.Address6 = std::move(*address6);
    }
  }
  std::vector<Peer> checked;
  checked.reserve(fresh.size());
  for (Peer& peer : fresh) {
    // Copied because admitted() takes the record by move, and the name is still needed when it is
    // refused.
    std::string name = peer.Name;
    auto record = admitted(std::move(peer));
    if (record) checked.push_back(std::move(*record));
    else outcome.skipped.push_back({std::move(name), record.error().what()});
  }
  fresh = std::move(checked);

  // Holds pointers into `fresh`, which must not be resized or moved from while undo() may still
  // run; that is why it is moved into the outcome only after the save.
  std::vector<const Peer*> live;
  auto undo = [&] {
    for (const Peer* peer : live)
      if (auto removed = removePeer(peer->PrivateKey); !removed) log::error("{}", removed.error());
  };
  for (const Peer& peer : fresh) {
    if (auto added = putLive(peer); !added) {
      undo();
      return fail(added.error());
    }
    live.push_back(&peer);
  }
  peers->insert(peers->end(), fresh.begin(), fresh.end());
  if (auto saved = savePeers(*peers); !saved) {
    undo();
    return fail(saved.error());
  }
  outcome.imported = std::move(fresh);
  return outcome;
}

}  // namespace quorvel::wg
