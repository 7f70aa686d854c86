/*
 * Keeps WireGuard clients in a vector and carries out the client operations on it, so that routes
 * can be tested for what they change as well as for what they answer. Each public method holds the
 * one mutex for its whole run and hands out copies, so no caller keeps a reference into the list.
 * Operations that change or remove one client look it up by id and report when there is none.
 * Several note their arguments in calls before any check, so a refused call is recorded too. Tests
 * steer the results through the public fields, which are locked only inside the methods.
 */
#pragma once
// An in-memory stand-in for the interface object's client operations, for exercising the web
// API without WireGuard. Shared by the unit tests and the integration test server.
//
// Hooks for failure paths: every operation fails with `failure` when it is set; operations on
// the identifier "broken" fail with "stand-in failure"; AddPeer fails past `maxClients` like
// the real pool does, and throws for the name "panic" (to exercise the server's fault trap).
// Unknown identifiers and actions are refused as the real operations refuse them; addresses are
// taken as given.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../config/valid_settings.hpp"
#include "wg/peer_administration.hpp"

namespace quorvel::admin::testing {

class MemoryPeers : public wg::PeerAdministration {
 public:
  // Empty means that operations work; any other text becomes the error message itself.
  std::string failure;
  // Ends up in the Endpoint line of the documents that GetPeerConfig builds.
  std::string host = "203.0.113.7";
  size_t maxClients = 100000;

  Result<wg::Peer> AddPeer(const std::string& name) override {
    std::lock_guard lock(mu_);
    // Thrown with the mutex held: the lock guard releases it while the exception unwinds, so later
    // calls do not hang.
    if (name == "panic") throw std::runtime_error("stand-in fault while adding a client");
    // Passed as an argument and not as the format, so braces in the text come through unchanged.
    if (!failure.empty()) return fail("{}", failure);
    if (peers_.size() >= maxClients) return fail("Maximum number of clients reached");
    // Counted only after the checks, so a refused call uses up no number.
    ++created_;
    auto now = std::chrono::system_clock::now();
    wg::Peer peer{fmt::format("00000000-0000-4000-8000-{:012}", created_),
                  name,
                  fmt::format("198.18.{}.{}", created_ / 250, created_ % 250 + 2),
                  fmt::format("{:a>43}=", created_),
                  "",
                  "0.0.0.0/0, ::/0",
                  now,
                  now,
                  true,
                  ""};
    peers_.push_back(peer);
    return peer;
  }

  wg::PeerResult<void> DelPeer(const std::string& id) override {
    std::lock_guard lock(mu_);
    calls.push_back("DelPeer " + id);
    if (!failure.empty()) return fail("{}", failure);
    if (id == "broken") return fail("stand-in failure");
    // Lookup and removal are one step: a count of zero erased clients means that the id is
    // unknown.
    if (std::erase_if(peers_, [&](const wg::Peer& peer) { return peer.Id == id; }) == 0) {
      return wg::notFound();
    }
    return {};
  }

  // Makes one change per call, and an empty string means not asked for. A name wins over an
  // address, and an address over the action: action "disable" with the name "bob" renames the
  // client and leaves Enabled as it was.
  wg::PeerResult<void> SetPeer(const std::string& id, const std::string& action,
                               const std::string& name, const std::string& address) override {
    std::lock_guard lock(mu_);
    calls.push_back(fmt::format("SetPeer {}|{}|{}|{}", id, action, name, address));
    if (!failure.empty()) return fail("{}", failure);
    if (id == "broken") return fail("stand-in failure");
    auto peer = std::ranges::find(peers_, id, &wg::Peer::Id);
    // Judged before the action, so an unknown id with a bad action is not found rather than
    // refused.
    if (peer == peers_.end()) return wg::notFound();
    if (!name.empty()) {
      peer->Name = name;
    } else if (!address.empty()) {
      peer->Address = address;
    } else if (action == "enable" || action == "disable") {
      peer->Enabled = action == "enable";
    } else {
      // Returns before UpdatedAt is touched, so a refused call leaves the client as it was.
      return wg::refuse("Action must be enable or disable");
    }
    peer->UpdatedAt = std::chrono::system_clock::now();
    return {};
  }

  wg::PeerResult<void> SetPeerAddress6(const std::string& id, const std::string& address6) override {
    std::lock_guard lock(mu_);
    calls.push_back(fmt::format("SetPeerAddress6 {}|{}", id, address6));
    if (!failure.empty()) return fail("{}", failure);
    auto peer = std::ranges::find(peers_, id, &wg::Peer::Id);
    if (peer == peers_.end()) return wg::notFound();
    // An empty string is stored like any other value here, whereas SetPeer reads it as no change.
    peer->Address6 = address6;
    return {};
  }

  Result<std::vector<wg::PeerStatus>> GetPeers() override {
    std::lock_guard lock(mu_);
    if (!failure.empty()) return fail("{}", failure);
    std::vector<wg::PeerStatus> list;
    list.reserve(peers_.size());
    for (const wg::Peer& peer : peers_) {
      wg::PeerStatus status;
      status.Id = peer.Id;
      status.Name = peer.Name;
      status.Address = peer.Address;
      status.Address6 = peer.Address6;
      // Pads the id to 43 characters and cuts it there. An id of 36 characters gets seven letters
      // b in front, and the = makes 44, the length of a 32-byte key in base64. Clients with
      // different ids of that length get different keys.
      status.PublicKey = fmt::format("{:b>43.43}=", peer.Id);
      status.CreatedAt = peer.CreatedAt;
      status.UpdatedAt = peer.UpdatedAt;
      status.Enabled = peer.Enabled;
      status.AllowedIPs = peer.AllowedIPs;
      status.ExpiresAt = peer.ExpiresAt;
      status.PersistentKeepalive = peer.Enabled ? 25'000'000'000 : 0;
      list.push_back(std::move(status));
    }
    return list;
  }

  // Stores nothing in the client: a test sees what arrived by reading calls.
  wg::PeerResult<void> SetPeerSettings(const std::string& id, const wg::PeerSettingsChange& change) override {
    std::lock_guard lock(mu_);
    // A dash stands for a field that the change leaves out. MTU and Keepalive can also be present
    // without a value, written as 0 and -1. A change of the MTU alone to 1380 reads
    // id|-|-|1380|-|-.
    calls.push_back(fmt::format("SetPeerSettings {}|{}|{}|{}|{}|{}", id, change.AllowedIPs.value_or("-"),
                                change.DNS.value_or("-"), change.MTU ? fmt::format("{}", change.MTU->value_or(0)) : "-",
                                change.Keepalive ? fmt::format("{}", change.Keepalive->value_or(-1)) : "-",
                                change.Networks.value_or("-")));
    if (!failure.empty()) return fail("{}", failure);
    // One fixed network triggers the refusal that names a field. It is tested before the id, so
    // any id will do.
    if (change.Networks == "198.18.0.0/24") return wg::refuse(wg::Refusal{"networks", "overlaps the client network"});
    if (std::ranges::none_of(peers_, [&](const wg::Peer& peer) { return peer.Id == id; }))
      return wg::notFound();
    return {};
  }

  // No key is made or kept; the request shows only in calls.
  wg::PeerResult<void> SetPresharedKey(const std::string& id, bool generate) override {
    std::lock_guard lock(mu_);
    calls.push_back(fmt::format("SetPresharedKey {}|{}", id, generate));
    if (!failure.empty()) return fail("{}", failure);
    if (std::ranges::none_of(peers_, [&](const wg::Peer& peer) { return peer.Id == id; }))
      return wg::notFound();
    return {};
  }

  Result<wg::LiveReport> GetLiveStatus() override {
    std::lock_guard lock(mu_);
    if (!failure.empty()) return fail("{}", failure);
    wg::LiveReport report;
    report.Revision = fmt::format("r{}", revision);
    for (const wg::Peer& peer : peers_) {
      wg::PeerLive& entry = report.Clients.emplace_back();
      entry.Id = peer.Id;
      entry.Enabled = peer.Enabled;
      // Clients without an entry in live are still reported, with these fields at their defaults.
      // An entry whose id has no client is ignored.
      if (auto found = live.find(peer.Id); found != live.end()) {
        entry.LatestHandshakeAt = found->second.LatestHandshakeAt;
        entry.TransferRx = found->second.TransferRx;
        entry.TransferTx = found->second.TransferTx;
        entry.Endpoint = found->second.Endpoint;
      }
    }
    return report;
  }

  wg::PeerResult<wg::PeerDocument> GetPeerConfig(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (!failure.empty()) return fail("{}", failure);
    if (id == "broken") return fail("stand-in failure");
    for (const wg::Peer& peer : peers_) {
      if (peer.Id != id) continue;
      // Built anew on each call, so a rename or a changed host shows in the next document.
      return wg::PeerDocument{
          peer.Name,
          fmt::format("[Interface]\nPrivateKey = {}\nAddress = {}/15\nDNS = 8.8.8.8\nMTU = 1420\n\n"
                      "[Peer]\nPublicKey = {:c>43}=\nAllowedIPs = {}\nPersistentKeepalive = 25\n"
                      "Endpoint = {}:50120",
                      peer.PrivateKey, peer.Address, "", peer.AllowedIPs, host)};
    }
    return wg::notFound();
  }

  // An unknown id gives false and not an error. An empty expiresAt removes the expiry, and Enabled
  // is left alone.
  Result<bool> SetPeerExpiry(const std::string& id,
                             std::optional<wg::TimePoint> expiresAt) override {
    std::lock_guard lock(mu_);
    if (!failure.empty()) return fail("{}", failure);
    for (wg::Peer& peer : peers_) {
      if (peer.Id != id) continue;
      peer.ExpiresAt = expiresAt;
      return true;
    }
    return false;
  }

  Result<std::vector<wg::Peer>> DisableExpired(wg::TimePoint now) override {
    std::lock_guard lock(mu_);
    std::vector<wg::Peer> disabled;
    for (wg::Peer& peer : peers_) {
      // A client whose expiry equals now is due. One that is already disabled is passed over, so a
      // second sweep at the same time returns nothing.
      if (!peer.Enabled || !peer.ExpiresAt || *peer.ExpiresAt > now) continue;
      peer.Enabled = false;
      // Copied after the flag is cleared, so the caller sees the client as disabled.
      disabled.push_back(peer);
    }
    return disabled;
  }

  Result<wg::StoredState> Stored() override {
    std::lock_guard lock(mu_);
    if (!failure.empty()) return fail("{}", failure);
    return wg::StoredState{settings, peers_};
  }

  wg::PeerResult<void> Restore(const wg::StoredState& state) override {
    std::lock_guard lock(mu_);
    if (!failure.empty()) return fail("{}", failure);
    // The password in use outlives a restore: whatever the state holds in its place is dropped.
    std::string password = settings.Password;
    settings = state.settings;
    settings.Password = password;
    // Replaces the list and does not merge. The counter runs on, so numbers already given out are
    // not given again.
    peers_ = state.peers;
    return {};
  }

  Result<wg::ImportOutcome> ImportPeers(const std::vector<wg::IncomingPeer>& incoming) override {
    std::lock_guard lock(mu_);
    if (!failure.empty()) return fail("{}", failure);
    wg::ImportOutcome outcome;
    for (const wg::IncomingPeer& candidate : incoming) {
      // The private key decides what counts as the same client, not the name. Clients join the
      // list as the loop goes, so of two incoming ones with the same key the second is skipped.
      if (std::ranges::any_of(peers_, [&](auto& p) { return p.PrivateKey == candidate.privateKey; })) {
        outcome.skipped.push_back({candidate.name, "a client with this key exists"});
        continue;
      }
      ++created_;
      auto now = std::chrono::system_clock::now();
      wg::Peer peer{fmt::format("00000000-0000-4000-8000-{:012}", created_),
                    candidate.name,
                    candidate.address.empty() ? fmt::format("198.18.9.{}", created_ % 250 + 2)
                                              : candidate.address,
                    candidate.privateKey,
                    candidate.preSharedKey,
                    "0.0.0.0/0, ::/0",
                    now,
                    now,
                    true,
                    ""};
      peers_.push_back(peer);
      outcome.imported.push_back(peer);
    }
    return outcome;
  }

  // The configuration file that Stored and Restore read and write.
  config::Config settings = config::testing::validSettings();

  // Adds a client directly, whatever its name.
  void add(wg::Peer peer) {
    // Neither failure nor maxClients is looked at, so a test can fill the list while operations
    // are set to fail.
    std::lock_guard lock(mu_);
    peers_.push_back(std::move(peer));
  }

  std::vector<std::string> calls;  // DelPeer and SetPeer arguments, in order
  std::map<std::string, wg::PeerLive> live;  // live state by client id, for the status report
  // Moves only when a test sets it; changing clients does not raise it.
  int revision = 1;

 private:
  // Not recursive: a method that holds it must not call another public method of this class.
  std::mutex mu_;
  std::vector<wg::Peer> peers_;
  // Shared by AddPeer and ImportPeers and never lowered, so deleting a client does not free its
  // number.
  int created_ = 0;
};

}  // namespace quorvel::admin::testing
